# Shared part of the mingw-w64 cross toolchains. The including file sets
# MINGW_TRIPLET (i686-w64-mingw32 or x86_64-w64-mingw32) and SCAN_WINE_ARCH
# (x86 or x64) first.
#
# The "-posix" compilers use the winpthreads threading model, which
# std::thread and std::mutex need; the root build links the C++ runtime and
# winpthreads statically, so the DLLs import only system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)

set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)
set(CMAKE_AR ${MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${MINGW_TRIPLET}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${MINGW_TRIPLET}-objdump CACHE FILEPATH "")

# Look for libraries and headers only in the target's sysroot, never in the
# build machine's /usr/include (glibc headers would shadow mingw's).
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and tools run under wine through tests/windows/wine_run.sh, which
# picks the loader that works on this machine (and qemu-i386 for 32-bit
# programs where the kernel cannot execute them). The including file sets
# SCAN_WINE_ARCH (x86 or x64).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  get_filename_component(_scan_wine_run "${CMAKE_CURRENT_LIST_DIR}/../../tests/windows/wine_run.sh" ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${_scan_wine_run};${SCAN_WINE_ARCH}")
endif()
