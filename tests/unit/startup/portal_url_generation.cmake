# Runs the portal address generator as the build does and reads back the text
# it compiled in.
file(MAKE_DIRECTORY "${WORK}")
set(out "${WORK}/portal_url.cpp")
set(default "https://portal.quilby.app")

function(generated_text result)
  file(READ "${out}" content)
  string(REGEX MATCH "portal_url_bytes\\[\\] = ([^;]*);" _ "${content}")
  string(REGEX MATCHALL "x([0-9a-f][0-9a-f])" bytes "${CMAKE_MATCH_1}")
  set(text "")
  foreach(byte IN LISTS bytes)
    string(SUBSTRING "${byte}" 1 2 hex)
    math(EXPR code "0x${hex}")
    string(ASCII ${code} char)
    string(APPEND text "${char}")
  endforeach()
  set(${result} "${text}" PARENT_SCOPE)
endfunction()

function(generate)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ARGN}
                          ${CMAKE_COMMAND} -DOUT=${out} -DDEFAULT=${default} -DQUILBY_READ_ENV=1
                          -P ${GENERATOR}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the generator failed: ${status}")
  endif()
endfunction()

function(expect env expected)
  generate(${env})
  generated_text(text)
  if(NOT text STREQUAL expected)
    message(FATAL_ERROR "with ${env}: expected '${expected}', got '${text}'")
  endif()
endfunction()

expect(--unset=QUILBY_PORTAL_URL "${default}")
expect(QUILBY_PORTAL_URL= "${default}")
expect("QUILBY_PORTAL_URL=https://staging.portal.quilby.app/cards?x=\"1\"#f" "https://staging.portal.quilby.app/cards?x=\"1\"#f")
# A later build with another value, and then with none, never keeps the old one.
expect(QUILBY_PORTAL_URL=http://127.0.0.1:9000 "http://127.0.0.1:9000")
execute_process(COMMAND touch -d "2001-01-01 00:00:00" "${out}")
expect(QUILBY_PORTAL_URL=http://127.0.0.1:9000 "http://127.0.0.1:9000")
file(TIMESTAMP "${out}" after "%Y")
if(NOT after STREQUAL "2001")
  message(FATAL_ERROR "an unchanged value rewrote the file (every build would recompile it)")
endif()
expect(--unset=QUILBY_PORTAL_URL "${default}")
message(STATUS "portal address generation: all cases hold")
