# Runs the record generator on a data file that it must refuse:
#   cmake -DTOOL=<generator> -DDATA=<json> -DBASE=<dir> -DOUT=<cpp> -DEXPECT=<regex> -P ...
# Passes when the generator fails, says what EXPECT matches, and writes no
# output file.
file(REMOVE ${OUT})
execute_process(
  COMMAND ${TOOL} --data ${DATA} --base ${BASE}
          --production-origin https://portal.quilby.app
          --staging-origin https://staging.portal.quilby.app --out ${OUT}
  RESULT_VARIABLE result ERROR_VARIABLE error OUTPUT_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "the generator accepted ${DATA}")
endif()
if(NOT error MATCHES "${EXPECT}")
  message(FATAL_ERROR "the generator failed with \"${error}\", which does not match \"${EXPECT}\"")
endif()
if(EXISTS ${OUT})
  message(FATAL_ERROR "the generator wrote ${OUT} although it failed")
endif()
message(STATUS "refused as expected: ${error}")
