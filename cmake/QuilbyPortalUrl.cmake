# quilby_generate_portal_url(OUT <file.cpp> DEFAULT <text> [VALUE <text>])
#
# Writes the C++ definition of quilby::config::PORTAL_URL_TEXT. With VALUE the
# text is fixed by the caller. Without it, QUILBY_PORTAL_URL is read from the
# environment of every build (an empty value counts as unset), so changing the
# variable between two builds never leaves a stale address behind; the file is
# only rewritten when the text changes.
set(_quilby_portal_url_script "${CMAKE_CURRENT_LIST_DIR}/write_portal_url.cmake")

function(quilby_generate_portal_url)
  cmake_parse_arguments(ARG "" "OUT;DEFAULT;VALUE;TARGET" "" ${ARGN})
  if(DEFINED ARG_VALUE)
    set(mode "-DQUILBY_FIXED_VALUE=${ARG_VALUE}")
  else()
    set(mode "-DQUILBY_READ_ENV=1")
  endif()
  add_custom_target(${ARG_TARGET}
    COMMAND ${CMAKE_COMMAND} "-DOUT=${ARG_OUT}" "-DDEFAULT=${ARG_DEFAULT}" ${mode}
            -P "${_quilby_portal_url_script}"
    BYPRODUCTS "${ARG_OUT}"
    COMMENT "Portal address"
    VERBATIM)
endfunction()
