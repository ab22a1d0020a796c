# cpp-httplib for the Windows cross builds, where Debian has no mingw-w64
# package of it: its single-header form from Debian's source package, with
# Debian's patches applied (scripts/fetch-httplib.sh fetches it, pinned by
# version and checksum, when it is not there yet). An INTERFACE target,
# httplib_windows, gives its users the header and the system libraries it
# needs; natively the same code links Debian's libcpp-httplib.
if(TARGET httplib_windows)
  return()
endif()

set(SCAN_HTTPLIB_DIR "" CACHE PATH
    "Folder holding cpp-httplib's single-header httplib.h for the Windows builds (empty: scripts/fetch-httplib.sh provides it)")
if(SCAN_HTTPLIB_DIR)
  set(httplib_dir "${SCAN_HTTPLIB_DIR}")
else()
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fetch-httplib.sh
                  OUTPUT_VARIABLE httplib_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE fetch_result)
  if(NOT fetch_result EQUAL 0)
    message(FATAL_ERROR "cpp-httplib for the Windows build could not be had (scripts/fetch-httplib.sh)")
  endif()
endif()
if(NOT EXISTS "${httplib_dir}/httplib.h")
  message(FATAL_ERROR "no httplib.h in ${httplib_dir}")
endif()
file(STRINGS "${httplib_dir}/httplib.h" httplib_version_line REGEX "^#define CPPHTTPLIB_VERSION +\"")
string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" httplib_version "${httplib_version_line}")
if(NOT httplib_version)
  message(FATAL_ERROR "${httplib_dir}/httplib.h is not cpp-httplib's single header")
endif()

add_library(httplib_windows INTERFACE)
# SYSTEM: its own warnings are not the project's to fix, and only this
# folder joins the include path (never the build machine's /usr/include).
target_include_directories(httplib_windows SYSTEM INTERFACE "${httplib_dir}")
# Winsock 2: httplib names it with #pragma comment(lib), which mingw-w64
# ignores. (Without CPPHTTPLIB_OPENSSL_SUPPORT, as here, it needs nothing
# else.)
target_link_libraries(httplib_windows INTERFACE ws2_32)
# WSAPoll and inet_pton, which httplib calls, are Windows Vista's
# (_WIN32_WINNT 0x0600); the build's 0x0601 (Windows 7) covers them, and a
# build that names an older one is stopped here, not deep in the header.
get_directory_property(httplib_definitions COMPILE_DEFINITIONS)
foreach(definition IN LISTS httplib_definitions)
  if(definition MATCHES "^_WIN32_WINNT=(0x[0-9A-Fa-f]+)$")
    math(EXPR httplib_winnt "${CMAKE_MATCH_1}")
    if(httplib_winnt LESS 1536)  # 0x0600
      message(FATAL_ERROR "cpp-httplib needs _WIN32_WINNT 0x0600 or later, not ${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()
message(STATUS "cpp-httplib ${httplib_version} for Windows from ${httplib_dir}")
