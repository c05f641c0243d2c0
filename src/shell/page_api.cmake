# Embeds page_api.js into quilby_shell as quilby::shell::page_api_script().
#
# Included from src/shell/CMakeLists.txt, it adds the generated source to
# quilby_shell; run by the build (cmake -P) with IN and OUT, it writes that
# source: the script's bytes as a char array, so that no text in the script
# can change the generated code.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${IN}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR length "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n  " bytes "${bytes}")
  file(WRITE "${OUT}.tmp" "// Generated from src/shell/page_api.js by the build; do not edit.
#include <string_view>
namespace quilby::shell {
namespace {
constexpr char page_api_bytes[] = {
  ${bytes}'\\0'};
}  // namespace
std::string_view page_api_script() { return {page_api_bytes, ${length}}; }
}  // namespace quilby::shell
")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
  return()
endif()

add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/page_api_script.cpp
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/page_api.js
          -DOUT=${CMAKE_CURRENT_BINARY_DIR}/page_api_script.cpp
          -P ${CMAKE_CURRENT_SOURCE_DIR}/page_api.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/page_api.js ${CMAKE_CURRENT_SOURCE_DIR}/page_api.cmake
  COMMENT "Page API script"
  VERBATIM)
target_sources(quilby_shell PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/page_api_script.cpp)
