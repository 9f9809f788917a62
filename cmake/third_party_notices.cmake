# THIRD-PARTY-NOTICES.txt beside the program (its resource folder): the licence texts of every
# library it links, as the build machine's Debian packages give them (/usr/share/doc/<package>/
# copyright, and the common licences those refer to). Made at build time from those files, so it
# follows the packages the build uses; the Windows build's libraries are built from the same
# Debian source packages, whose copyright files the build machine has as well.

# The Debian package holding Boost's headers, by the version the build uses.
if(WIN32)
  set(vornu_boost_headers ${VORNU_BOOST_INCLUDE})
else()
  set(vornu_boost_headers ${Boost_INCLUDE_DIRS})
endif()
file(STRINGS ${vornu_boost_headers}/boost/version.hpp vornu_boost_lib_version REGEX "^#define BOOST_LIB_VERSION ")
string(REGEX REPLACE "^#define BOOST_LIB_VERSION \"([0-9]+)_([0-9]+)\".*" "\\1.\\2" vornu_boost_version
       "${vornu_boost_lib_version}")

# One line per library: its name, a tab, the Debian package whose copyright file covers it.
set(VORNU_NOTICES
    "Boost (Asio, Beast, URL, UUID and the other header libraries)\tlibboost${vornu_boost_version}-dev"
    "OpenSSL (libssl, libcrypto)\tlibssl-dev"
    "ICU (libicuuc and its data)\tlibicu-dev"
    "FLAC (libFLAC, libFLAC++)\tlibflac-dev"
    "fmt\tlibfmt-dev"
    "Brotli (libbrotlidec, libbrotlicommon)\tlibbrotli-dev"
    "nlohmann-json\tnlohmann-json3-dev")
if(WIN32)
  # The runtime that -static links into the program.
  list(APPEND VORNU_NOTICES
       "GCC runtime libraries (libstdc++, libgcc)\tgcc-mingw-w64-base"
       "mingw-w64 runtime (C runtime start-up code, winpthreads)\tmingw-w64-common")
else()
  # Debian's libFLAC is built with Ogg support.
  list(APPEND VORNU_NOTICES "libogg\tlibogg-dev")
endif()

set(vornu_notices_sources)
foreach(entry ${VORNU_NOTICES})
  string(REGEX REPLACE "^.*\t" "" package "${entry}")
  set(copyright /usr/share/doc/${package}/copyright)
  if(NOT EXISTS ${copyright})
    message(FATAL_ERROR "${copyright} is missing: the third-party notices need the licence file of ${package} "
                        "(install the package, with its documentation)")
  endif()
  list(APPEND vornu_notices_sources ${copyright})
endforeach()
list(JOIN VORNU_NOTICES "\n" vornu_notices_list)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/third-party-notices.list CONTENT "${vornu_notices_list}\n" @ONLY)

set(VORNU_NOTICES_FILE ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES.txt)
add_custom_command(OUTPUT ${VORNU_NOTICES_FILE}
                   COMMAND ${CMAKE_COMMAND} -DLIST=${CMAKE_BINARY_DIR}/generated/third-party-notices.list
                           -DOUT=${VORNU_NOTICES_FILE} -DVERSION=${PROJECT_VERSION}
                           -P ${PROJECT_SOURCE_DIR}/cmake/write_notices.cmake
                   DEPENDS ${PROJECT_SOURCE_DIR}/cmake/write_notices.cmake
                           ${CMAKE_BINARY_DIR}/generated/third-party-notices.list ${vornu_notices_sources}
                   COMMENT "Writing THIRD-PARTY-NOTICES.txt")
add_custom_target(third_party_notices ALL DEPENDS ${VORNU_NOTICES_FILE})
