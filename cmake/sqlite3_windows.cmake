# SQLite for the Windows cross builds, where Debian has no mingw-w64
# package of it: a static library from the official single-file source
# (scripts/fetch-sqlite.sh fetches it, pinned by version and checksum,
# when it is not there yet), named SQLite::SQLite3 as CMake's FindSQLite3
# names the system library natively. find_package(SQLite3) then finds this
# one, so host code links SQLite::SQLite3 the same way on both platforms.
set(SCAN_SQLITE_DIR "" CACHE PATH
    "Folder holding sqlite3.c and sqlite3.h for the Windows builds (empty: scripts/fetch-sqlite.sh provides them)")
if(SCAN_SQLITE_DIR)
  set(sqlite_dir "${SCAN_SQLITE_DIR}")
else()
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fetch-sqlite.sh
                  OUTPUT_VARIABLE sqlite_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE fetch_result)
  if(NOT fetch_result EQUAL 0)
    message(FATAL_ERROR "SQLite's source for the Windows build could not be had (scripts/fetch-sqlite.sh)")
  endif()
endif()
if(NOT EXISTS "${sqlite_dir}/sqlite3.c" OR NOT EXISTS "${sqlite_dir}/sqlite3.h")
  message(FATAL_ERROR "no sqlite3.c and sqlite3.h in ${sqlite_dir}")
endif()
file(STRINGS "${sqlite_dir}/sqlite3.h" sqlite_version_line REGEX "^#define SQLITE_VERSION +\"")
string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" sqlite_version "${sqlite_version_line}")

enable_language(C)
add_library(scan_sqlite3 STATIC "${sqlite_dir}/sqlite3.c")
# Third-party source: the project's warning options (fatal, some for C++
# only) are replaced for this file alone. -O1: at -O3 this one file takes
# minutes to compile on a two-core machine, -O1 a sixth of that, and a
# history of a few records per operation does not need more.
set_target_properties(scan_sqlite3 PROPERTIES COMPILE_OPTIONS "-w;-O1")
target_compile_definitions(scan_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1            # serialized: safe from any thread
  SQLITE_OMIT_LOAD_EXTENSION=1   # no extensions loaded from DLLs
  SQLITE_DQS=0                   # double quotes are identifiers only
  SQLITE_DEFAULT_MEMSTATUS=0)    # no global lock around every allocation
# Only its header on the users' include path, not the build machine's
# /usr/include, which a cross build must not see.
target_include_directories(scan_sqlite3 SYSTEM INTERFACE "${sqlite_dir}")
add_library(SQLite::SQLite3 ALIAS scan_sqlite3)

# What FindSQLite3 sets, for find_package(SQLite3) in any folder.
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/sqlite3-config.cmake
  "set(SQLite3_FOUND TRUE)\n"
  "set(SQLite3_VERSION \"${sqlite_version}\")\n"
  "set(SQLite3_INCLUDE_DIRS \"${sqlite_dir}\")\n"
  "set(SQLite3_LIBRARIES SQLite::SQLite3)\n")
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/sqlite3-config-version.cmake
  "set(PACKAGE_VERSION \"${sqlite_version}\")\n"
  "set(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
message(STATUS "SQLite ${sqlite_version} for Windows from ${sqlite_dir}")
