# Checks a Windows module with `objdump -p`:
#   - with EXPORTS (a file, one name a line, # comments): the module exports
#     exactly these names, plain and undecorated (no _Name@N or Name@N);
#   - every DLL it imports is one of ALLOWED_IMPORTS (system DLLs), so the
#     C++ runtime and winpthreads are linked in and nothing else need ship.
# Usage: cmake -DOBJDUMP=... -DMODULE=... [-DEXPORTS=file] -DALLOWED_IMPORTS="a.dll;b.dll" -P check_pe.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var OBJDUMP MODULE ALLOWED_IMPORTS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_pe.cmake: ${var} not set")
  endif()
endforeach()
if(NOT EXISTS "${MODULE}")
  message(FATAL_ERROR "${MODULE} does not exist")
endif()
get_filename_component(module_name "${MODULE}" NAME)

execute_process(COMMAND "${OBJDUMP}" -p "${MODULE}"
                OUTPUT_VARIABLE dump ERROR_VARIABLE dump_err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${MODULE} failed: ${dump_err}")
endif()

set(failures "")

# Imports: "DLL Name: KERNEL32.dll" lines.
string(REGEX MATCHALL "DLL Name: [^\n]+" import_lines "${dump}")
string(TOLOWER "${ALLOWED_IMPORTS}" allowed)
set(imports "")
foreach(line IN LISTS import_lines)
  string(REGEX REPLACE "^DLL Name: *" "" dll "${line}")
  string(STRIP "${dll}" dll)
  list(APPEND imports "${dll}")
  string(TOLOWER "${dll}" dll_lower)
  if(NOT dll_lower IN_LIST allowed)
    string(APPEND failures "  imports ${dll}, which is not a system DLL this module may need\n")
  endif()
endforeach()
if(NOT imports)
  string(APPEND failures "  no imports found (not a PE module, or objdump's format changed)\n")
endif()

if(DEFINED EXPORTS)
  file(STRINGS "${EXPORTS}" expected REGEX "^[^#]")
  list(TRANSFORM expected STRIP)
  list(SORT expected)

  # The export name table: "[Ordinal/Name Pointer] Table" then "\t[   0] Name"
  # lines up to an empty line. The brackets are removed before the text is
  # split into a list (CMake lists do not split inside square brackets).
  string(FIND "${dump}" "[Ordinal/Name Pointer] Table\n" start)
  set(actual "")
  if(start GREATER_EQUAL 0)
    string(SUBSTRING "${dump}" ${start} -1 table)
    string(FIND "${table}" "\n\n" end)
    if(end GREATER_EQUAL 0)
      string(SUBSTRING "${table}" 0 ${end} table)
    endif()
    # Drop the title line (CMake's REGEX REPLACE re-anchors ^ after each match,
    # so this is done by position).
    string(FIND "${table}" "\n" title_end)
    math(EXPR title_end "${title_end} + 1")
    string(SUBSTRING "${table}" ${title_end} -1 table)
    string(REGEX REPLACE "[ \t]*\\[ *[0-9]+\\] *" "" table "${table}")
    string(REPLACE "\n" ";" actual "${table}")
    list(TRANSFORM actual STRIP)
    list(REMOVE_ITEM actual "")
    list(SORT actual)
  endif()

  foreach(name IN LISTS actual)
    if(name MATCHES "@[0-9]+$")
      string(APPEND failures "  exports the stdcall-decorated name ${name}\n")
    elseif(NOT name IN_LIST expected)
      string(APPEND failures "  exports ${name}, which is not one of its exports\n")
    endif()
  endforeach()
  foreach(name IN LISTS expected)
    if(NOT name IN_LIST actual)
      string(APPEND failures "  does not export ${name}\n")
    endif()
  endforeach()
  list(LENGTH actual count)
  list(LENGTH expected expected_count)
  message(STATUS "${module_name}: ${count} exports (expected ${expected_count})")
endif()

string(REPLACE ";" ", " import_text "${imports}")
message(STATUS "${module_name} imports: ${import_text}")
if(failures)
  message(FATAL_ERROR "${module_name}:\n${failures}")
endif()
