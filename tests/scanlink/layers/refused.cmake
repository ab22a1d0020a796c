# Runs the layers' check (CHECK) on a tree (ROOT) whose files break each
# rule once beside includes that the rules allow, against scanlink's own
# table (LAYERS): the check must fail and name exactly these offences.
cmake_minimum_required(VERSION 3.25)
execute_process(
  COMMAND ${CMAKE_COMMAND} -DROOT=${ROOT} -DCOMMON=${COMMON} -DLAYERS=${LAYERS} -P ${CHECK}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "the check passed a tree that breaks the layers:\n${out}${err}")
endif()
set(expected
  "base/flat.cpp:1: \"labels.hpp\" names no folder that base/ may include"
  "commands/runs.cpp:3: commands/ may not include run/run.hpp"
  "commands/runs.cpp:4: \"wirelane.h\" names no folder that commands/ may include"
  "history/records.cpp:4: history/ may not include commands/command_host.hpp"
  "ports/reaches_up.hpp:3: ports/ may not include device/libs.hpp"
  "run/commands.cpp:1: run/ may not include commands/commands.hpp"
  "sys/open.cpp:2: <unistd.h> is the system's: only a _posix.cpp or _win32.cpp file includes it"
  "ui/reads_run.cpp:3: ui/ may not include run/worker.hpp"
  "ui/starts_commands.cpp:1: ui/ may not include commands/commands.hpp")
string(REGEX MATCHALL "[a-z_]+/[a-z_]+\\.[ch]pp:[0-9]+: [^\n]*" found "${err}")
list(SORT found)
if(NOT found STREQUAL expected)
  string(REPLACE ";" "\n  " found_text "${found}")
  string(REPLACE ";" "\n  " expected_text "${expected}")
  message(FATAL_ERROR "offences named:\n  ${found_text}\nexpected:\n  ${expected_text}")
endif()
