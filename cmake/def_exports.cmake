# The export list of a shared library, kept once in its module-definition
# (.def) file: the Windows linker reads the file itself; on other systems
# the same names become a version script, so that nothing else leaves the
# .so (not even the standard library's template instances).
function(scan_exports_from_def target def_file)
  if(WIN32)
    target_sources(${target} PRIVATE ${def_file})
    return()
  endif()
  file(STRINGS ${def_file} def_lines)
  set(export_names "")
  foreach(line IN LISTS def_lines)
    string(STRIP "${line}" line)
    if(line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$" AND NOT line STREQUAL "EXPORTS")
      string(APPEND export_names "    ${line};\n")
    endif()
  endforeach()
  set(map_file ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(WRITE ${map_file} "{\n  global:\n${export_names}  local: *;\n};\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def_file})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${def_file})
  target_link_options(${target} PRIVATE -Wl,--version-script=${map_file})
endfunction()
