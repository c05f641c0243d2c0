# quilby_generate_grants(OUT <file.cpp> PRODUCTION_ORIGIN <origin> STAGING_ORIGIN <origin>
#                        [SETS <access-set.json>...])
#
# Writes the C++ definition of quilby::config::create_grant_table() (declared
# in config/build_config.hpp): the permission table built from the access
# sets, config/access/*.json unless SETS names others, with the placeholders
# "{production-origin}" and "{staging-origin}" replaced by the given origins.
# The generator is tools/gen_grants.cpp; the access-set format is described
# there.

set(_quilby_gen_grants_source ${CMAKE_CURRENT_LIST_DIR}/../tools/gen_grants.cpp)
if(NOT EXISTS ${_quilby_gen_grants_source})
  message(FATAL_ERROR "The permission table generator is missing: ${_quilby_gen_grants_source} "
                      "does not exist. Without it no page could use the bridge; restore it from "
                      "the repository.")
endif()

if(NOT TARGET quilby_gen_grants)
  add_executable(quilby_gen_grants ${_quilby_gen_grants_source})
  set_target_properties(quilby_gen_grants PROPERTIES OUTPUT_NAME quilby-gen-grants)
  target_include_directories(quilby_gen_grants PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
  target_link_libraries(quilby_gen_grants PRIVATE nlohmann_json::nlohmann_json)
  quilby_warnings(quilby_gen_grants)
endif()

function(quilby_generate_grants)
  cmake_parse_arguments(ARG "" "OUT;PRODUCTION_ORIGIN;STAGING_ORIGIN" "SETS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS OR NOT ARG_OUT OR NOT ARG_PRODUCTION_ORIGIN OR NOT ARG_STAGING_ORIGIN)
    message(FATAL_ERROR
      "usage: quilby_generate_grants(OUT <cpp> PRODUCTION_ORIGIN <o> STAGING_ORIGIN <o> [SETS ...])")
  endif()
  if(NOT ARG_SETS)
    file(GLOB ARG_SETS CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../config/access/*.json)
  endif()
  add_custom_command(
    OUTPUT ${ARG_OUT}
    COMMAND quilby_gen_grants
            --production-origin ${ARG_PRODUCTION_ORIGIN}
            --staging-origin ${ARG_STAGING_ORIGIN}
            --out ${ARG_OUT} ${ARG_SETS}
    DEPENDS quilby_gen_grants ${ARG_SETS}
    COMMENT "Permission table ${ARG_OUT}"
    VERBATIM)
endfunction()
