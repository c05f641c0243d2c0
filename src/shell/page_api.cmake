# Embeds the shell's page scripts into quilby_shell: page_api.js as
# quilby::shell::page_api_script() and relay.js as quilby::shell::relay_script().
#
# Included from src/shell/CMakeLists.txt, it adds the generated sources to
# quilby_shell; run by the build (cmake -P) with IN, OUT and FUNCTION, it
# writes one source: the script's bytes as a char array, so that no text in
# the script can change the generated code.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${IN}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR length "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n  " bytes "${bytes}")
  get_filename_component(name "${IN}" NAME)
  file(WRITE "${OUT}.tmp" "// Generated from src/shell/${name} by the build; do not edit.
#include <string_view>
namespace quilby::shell {
namespace {
constexpr char script_bytes[] = {
  ${bytes}'\\0'};
}  // namespace
std::string_view ${FUNCTION}() { return {script_bytes, ${length}}; }
}  // namespace quilby::shell
")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
  return()
endif()

foreach(script page_api relay)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${script}_script.cpp
    COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/${script}.js
            -DOUT=${CMAKE_CURRENT_BINARY_DIR}/${script}_script.cpp
            -DFUNCTION=${script}_script
            -P ${CMAKE_CURRENT_SOURCE_DIR}/page_api.cmake
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${script}.js ${CMAKE_CURRENT_SOURCE_DIR}/page_api.cmake
    COMMENT "Page script ${script}.js"
    VERBATIM)
  target_sources(quilby_shell PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${script}_script.cpp)
endforeach()
