# The build-time generator of the embedded pages and the resolved command permissions.
# The program only decompresses its pages; the generator that compresses them runs here.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

if(CMAKE_CROSSCOMPILING)
  # The generator runs here, on the build machine: built apart with the build machine's compiler.
  include(ExternalProject)
  set(VORNU_SHELL_GEN ${CMAKE_BINARY_DIR}/host-shell-gen/vornu_shell_gen)
  ExternalProject_Add(host_shell_gen
                      SOURCE_DIR ${PROJECT_SOURCE_DIR}/cmake/shell_gen
                      BINARY_DIR ${CMAKE_BINARY_DIR}/host-shell-gen
                      CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1
                      INSTALL_COMMAND ""
                      BUILD_BYPRODUCTS ${VORNU_SHELL_GEN}
                      BUILD_ALWAYS ON)
  set(VORNU_SHELL_GEN_DEPENDS host_shell_gen ${VORNU_SHELL_GEN})
else()
  pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
  add_executable(vornu_shell_gen ${PROJECT_SOURCE_DIR}/cmake/shell_gen/shell_gen.cpp)
  target_link_libraries(vornu_shell_gen PRIVATE nlohmann_json::nlohmann_json OpenSSL::Crypto PkgConfig::BROTLIENC)
  set(VORNU_SHELL_GEN vornu_shell_gen)
  set(VORNU_SHELL_GEN_DEPENDS vornu_shell_gen)
endif()

# vornu_embed_assets(<out.cpp> <pages-dir> <function>): the asset table of every file in the folder.
function(vornu_embed_assets out dir fn)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${VORNU_SHELL_GEN} assets ${dir} ${out} ${fn}
                     DEPENDS ${VORNU_SHELL_GEN_DEPENDS} ${files}
                     COMMENT "Embedding the pages of ${dir}")
endfunction()

# vornu_resolve_acl(<out.cpp> <commands.json> <function> <capability.json>...): fails the build on
# a permission identifier that the manifest does not hold.
function(vornu_resolve_acl out commands fn)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${VORNU_SHELL_GEN} acl ${commands} ${out} ${fn} ${ARGN}
                     DEPENDS ${VORNU_SHELL_GEN_DEPENDS} ${commands} ${ARGN}
                     COMMENT "Resolving the command permissions")
endfunction()

set(VORNU_GENERATED ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${VORNU_GENERATED})
vornu_embed_assets(${VORNU_GENERATED}/builtin_assets.cpp ${PROJECT_SOURCE_DIR}/shell builtin_assets)
# The capabilities of the configuration, in its order.
set(VORNU_CAPABILITIES local-pages prompt-window presence-window muted-hint-window)
list(TRANSFORM VORNU_CAPABILITIES PREPEND ${PROJECT_SOURCE_DIR}/config/capabilities/)
list(TRANSFORM VORNU_CAPABILITIES APPEND .json)
vornu_resolve_acl(${VORNU_GENERATED}/builtin_acl.cpp ${PROJECT_SOURCE_DIR}/config/commands.json builtin_acl
                  ${VORNU_CAPABILITIES})
add_library(vornu_embedded ${VORNU_LIBRARY_KIND} ${VORNU_GENERATED}/builtin_assets.cpp ${VORNU_GENERATED}/builtin_acl.cpp)
target_link_libraries(vornu_embedded PUBLIC vornu_platform)
