# Configures the project in a scratch folder with the given settings, and
# passes when configuring fails with a message that EXPECT matches:
#   cmake -DSOURCE=<dir> -DSCRATCH=<dir> -DC=<cc> -DCXX=<c++> -DEXPECT=<regex>
#         -DSETTING=<-Dname=value> -P ...
file(REMOVE_RECURSE ${SCRATCH})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${SCRATCH} -DCMAKE_C_COMPILER=${C}
          -DCMAKE_CXX_COMPILER=${CXX} -DQUILBY_BUILD_TESTS=OFF -DQUILBY_BUILD_BENCH=OFF ${SETTING}
  RESULT_VARIABLE result ERROR_VARIABLE error OUTPUT_VARIABLE output)
file(REMOVE_RECURSE ${SCRATCH})
if(result EQUAL 0)
  message(FATAL_ERROR "configuring with ${SETTING} succeeded")
endif()
string(REGEX REPLACE "[ \n]+" " " error "${error}")
if(NOT error MATCHES "${EXPECT}")
  message(FATAL_ERROR "configuring failed with \"${error}\", which does not match \"${EXPECT}\"")
endif()
message(STATUS "stopped as expected")
