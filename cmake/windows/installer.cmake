# vornu-<version>-setup.exe: the NSIS installer of the built program, its icon and the licence
# notices (packaging/windows/vornu.nsi), made with Debian's makensis.
find_program(VORNU_MAKENSIS makensis)
if(NOT VORNU_MAKENSIS)
  message(STATUS "makensis not found: no installer target (scripts/setup installs nsis)")
  return()
endif()
set(VORNU_INSTALLER ${CMAKE_BINARY_DIR}/vornu-${VORNU_VERSION}-setup.exe)
set(vornu_nsi ${PROJECT_SOURCE_DIR}/packaging/windows/vornu.nsi)
# -WX: a warning (a missing page, a misspelt define) fails the build rather than the installer.
add_custom_command(OUTPUT ${VORNU_INSTALLER}
                   COMMAND ${VORNU_MAKENSIS} -V2 -WX -DPRODUCT=${VORNU_PRODUCT} -DIDENTIFIER=${VORNU_IDENTIFIER}
                           -DVERSION=${VORNU_VERSION} -DEXE=$<TARGET_FILE:vornu>
                           -DICON=${VORNU_ICO} -DNOTICES=${VORNU_NOTICES_FILE} -DOUTFILE=${VORNU_INSTALLER} ${vornu_nsi}
                   DEPENDS vornu ${vornu_nsi} ${VORNU_ICO} ${VORNU_NOTICES_FILE}
                   COMMENT "Making the installer vornu-${VORNU_VERSION}-setup.exe"
                   VERBATIM)
add_custom_target(installer ALL DEPENDS ${VORNU_INSTALLER})
