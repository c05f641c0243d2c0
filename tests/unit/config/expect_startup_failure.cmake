# Runs a program that must stop at start-up:
#   cmake -DPROGRAM=<program> -DEXPECT=<first line of standard error> -P ...
# Passes when it exits with a failure status and its standard error starts
# with EXPECT. It runs without a display, so it can never open a window.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY ${PROGRAM}
  RESULT_VARIABLE result ERROR_VARIABLE error OUTPUT_VARIABLE output TIMEOUT 60)
if(result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} succeeded")
endif()
string(FIND "${error}" "${EXPECT}" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ended with status ${result} and \"${error}\", expected \"${EXPECT}\"")
endif()
message(STATUS "stopped as expected (status ${result}): ${error}")
