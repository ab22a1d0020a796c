# Runs doxygen on a configured Doxyfile (warnings fatal) in a fresh output
# folder. -DDOXYGEN=<doxygen> -DDOXYFILE=<file> -DOUTPUT=<folder>
# [-DEXPECT_FAILURE=<text>]: with EXPECT_FAILURE the run must fail and its
# warnings must contain the text.
file(REMOVE_RECURSE ${OUTPUT}/html)
execute_process(COMMAND ${DOXYGEN} ${DOXYFILE} WORKING_DIRECTORY ${OUTPUT}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(DEFINED EXPECT_FAILURE)
  if(rc EQUAL 0)
    message(FATAL_ERROR "doxygen passed, but the input lacks documentation (${EXPECT_FAILURE}):\n${out}${err}")
  endif()
  string(FIND "${err}" "${EXPECT_FAILURE}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "doxygen failed (${rc}) without naming '${EXPECT_FAILURE}':\n${out}${err}")
  endif()
  message(STATUS "doxygen refused it, as it should:\n${err}")
  return()
endif()
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "doxygen failed (${rc}):\n${out}${err}")
endif()
if(NOT EXISTS ${OUTPUT}/html/index.html)
  message(FATAL_ERROR "doxygen wrote no ${OUTPUT}/html/index.html")
endif()
