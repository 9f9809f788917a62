# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads, so std::thread and
# std::mutex work). Libraries, headers and packages are looked up only in the target's own
# prefixes: VORNU_WINDOWS_DEPS (what scripts/windows-deps built) and the mingw-w64 sysroot.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VORNU_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VORNU_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORNU_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VORNU_MINGW}-windres)
set(CMAKE_AR ${VORNU_MINGW}-gcc-ar-posix)
set(CMAKE_RANLIB ${VORNU_MINGW}-gcc-ranlib-posix)
# Debian's mingw-w64 links with GNU ld whatever -fuse-ld says, and GNU ld and ar take minutes over
# big unoptimised objects (105 CPU s for one test program, 64 for the core library's index) where
# lld and llvm-ar take seconds: the driver finds a collect2 that runs lld first (-B).
find_program(VORNU_LD_LLD ld.lld)
find_program(VORNU_LLVM_AR NAMES llvm-ar llvm-ar-14)
find_program(VORNU_LLVM_RANLIB NAMES llvm-ranlib llvm-ranlib-14)
if(VORNU_LLVM_AR AND VORNU_LLVM_RANLIB)
  set(CMAKE_AR ${VORNU_LLVM_AR})
  set(CMAKE_RANLIB ${VORNU_LLVM_RANLIB})
endif()

if(NOT VORNU_WINDOWS_DEPS AND DEFINED ENV{VORNU_WINDOWS_DEPS})
  set(VORNU_WINDOWS_DEPS $ENV{VORNU_WINDOWS_DEPS})
endif()
# try_compile projects read this file again: hand them the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORNU_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${VORNU_MINGW})
if(VORNU_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${VORNU_WINDOWS_DEPS})
  # pkg-config must never answer with the build machine's libraries.
  set(ENV{PKG_CONFIG_LIBDIR} ${VORNU_WINDOWS_DEPS}/lib/pkgconfig:${VORNU_WINDOWS_DEPS}/share/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 APIs, wide-character Win32 by default, no min/max macros, no rarely used headers.
set(VORNU_WINDOWS_DEFINES "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE -DNOMINMAX -DWIN32_LEAN_AND_MEAN")
set(CMAKE_C_FLAGS_INIT "${VORNU_WINDOWS_DEFINES}")
set(CMAKE_CXX_FLAGS_INIT "${VORNU_WINDOWS_DEFINES}")
# A static runtime: the .exe runs without mingw's DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
if(VORNU_LD_LLD)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -B${CMAKE_CURRENT_LIST_DIR}/mingw-lld/")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -B${CMAKE_CURRENT_LIST_DIR}/mingw-lld/")
endif()
