# Lays out the macOS application bundle from the application's data file. Run
# by the build (cmake -P); see cmake/QuilbyBundle.cmake. Plain file commands
# only, so the same layout comes out on every host:
#
#   <APP>/Contents/Info.plist          from Info.plist.in
#   <APP>/Contents/PkgInfo             "APPL????"
#   <APP>/Contents/MacOS/<executable>  PROGRAM, or a placeholder without one
#   <APP>/Contents/Resources/<icon>    the bundle icon the data file names
#   <APP>/Contents/embedded.provisionprofile   PROFILE, when given
#   <ENTITLEMENTS>                     from entitlements.plist.in, beside the
#                                      bundle: codesign reads it, the bundle
#                                      does not carry it
#
#   cmake -DCONFIG=<app.json> -DSOURCE_DIR=<repository> -DAPP=<.app folder>
#         -DENTITLEMENTS=<file> [-DPROGRAM=<file>] [-DPROFILE=<file>]
#         [-DSTAMP=<file>] -P write_bundle.cmake
#
# The bundle is made afresh in a scratch folder and then put in place, so a
# renamed executable or icon leaves nothing stale behind.
cmake_minimum_required(VERSION 3.25)

foreach(required CONFIG SOURCE_DIR APP ENTITLEMENTS)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "write_bundle.cmake: ${required} is not set")
  endif()
endforeach()
set(templates ${CMAKE_CURRENT_LIST_DIR})

file(READ "${CONFIG}" app_json)

# json_text(<var> <path...>): a text member of the data file, stopping with
# the member's path when it is missing or not a text.
function(json_text out)
  string(JSON type ERROR_VARIABLE error TYPE "${app_json}" ${ARGN})
  if(error OR NOT type STREQUAL "STRING")
    string(JOIN "." where ${ARGN})
    message(FATAL_ERROR "${CONFIG}: ${where} must be a text")
  endif()
  string(JSON value GET "${app_json}" ${ARGN})
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Texts that go into XML are escaped.
function(xml_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

json_text(product_name shell product_name)
json_text(version shell version)
json_text(identifier shell identifier)
json_text(executable bundle executable)
json_text(icon_file bundle icon_file)
json_text(minimum_system bundle minimum_system_version)
get_filename_component(icon_name "${icon_file}" NAME)
if(executable MATCHES "/" OR executable STREQUAL "")
  message(FATAL_ERROR "${CONFIG}: bundle.executable must be a plain file name")
endif()

foreach(name product_name version identifier executable icon_name minimum_system)
  xml_escape(xml_${name} "${${name}}")
endforeach()

# The category is optional: without one, the key is left out.
set(xml_category "")
string(JSON category ERROR_VARIABLE no_category GET "${app_json}" bundle application_category)
if(NOT no_category)
  json_text(category bundle application_category)
  xml_escape(category "${category}")
  set(xml_category "\t<key>LSApplicationCategoryType</key>\n\t<string>${category}</string>\n")
endif()

set(xml_architectures "")
string(JSON count LENGTH "${app_json}" bundle architectures)
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    json_text(arch bundle architectures ${i})
    xml_escape(arch "${arch}")
    string(APPEND xml_architectures "\t\t<string>${arch}</string>\n")
  endforeach()
endif()

# Entitlement values are texts or booleans.
set(xml_entitlements "")
string(JSON count LENGTH "${app_json}" bundle entitlements)
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON key MEMBER "${app_json}" bundle entitlements ${i})
    string(JSON type TYPE "${app_json}" bundle entitlements ${key})
    string(JSON value GET "${app_json}" bundle entitlements ${key})
    xml_escape(key "${key}")
    if(type STREQUAL "STRING")
      xml_escape(value "${value}")
      set(value "<string>${value}</string>")
    elseif(type STREQUAL "BOOLEAN")
      if(value)
        set(value "<true/>")
      else()
        set(value "<false/>")
      endif()
    else()
      message(FATAL_ERROR "${CONFIG}: entitlement ${key} must be a text or a boolean")
    endif()
    string(APPEND xml_entitlements "\t<key>${key}</key>\n\t${value}\n")
  endforeach()
endif()

set(scratch "${APP}.new")
file(REMOVE_RECURSE "${scratch}")
file(MAKE_DIRECTORY "${scratch}/Contents/MacOS" "${scratch}/Contents/Resources")

configure_file(${templates}/Info.plist.in "${scratch}/Contents/Info.plist" @ONLY)
# The package type and the creator code; the app registers no creator code.
file(WRITE "${scratch}/Contents/PkgInfo" "APPL????")

set(icon_source "${icon_file}")
if(NOT IS_ABSOLUTE "${icon_source}")
  set(icon_source "${SOURCE_DIR}/${icon_file}")
endif()
if(NOT EXISTS "${icon_source}")
  message(FATAL_ERROR "${CONFIG}: bundle.icon_file ${icon_file} does not exist")
endif()
file(COPY_FILE "${icon_source}" "${scratch}/Contents/Resources/${icon_name}")

set(program_path "${scratch}/Contents/MacOS/${executable}")
if(DEFINED PROGRAM AND NOT PROGRAM STREQUAL "")
  file(COPY_FILE "${PROGRAM}" "${program_path}")
else()
  # A build that makes no program for macOS still lays out the whole bundle,
  # so its layout and its files are checked on every host. The executable's
  # place holds a script that says what it is and fails, so the bundle can
  # never pass for a working app.
  file(WRITE "${program_path}" "#!/bin/sh
# Placeholder for the program of ${product_name}: this build made no program
# for macOS. Configure with QUILBY_BACKEND=cocoa on a Mac to get the app.
echo '${executable}: placeholder; this bundle holds no program' >&2
exit 1
")
endif()
file(CHMOD "${program_path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The provisioning profile that lets the push entitlement through; made for
# the app's identifier and team on the developer's Mac.
if(DEFINED PROFILE AND NOT PROFILE STREQUAL "")
  file(COPY_FILE "${PROFILE}" "${scratch}/Contents/embedded.provisionprofile")
endif()

file(REMOVE_RECURSE "${APP}")
file(RENAME "${scratch}" "${APP}")

get_filename_component(entitlements_dir "${ENTITLEMENTS}" DIRECTORY)
file(MAKE_DIRECTORY "${entitlements_dir}")
configure_file(${templates}/entitlements.plist.in "${ENTITLEMENTS}" @ONLY)

if(DEFINED STAMP AND NOT STAMP STREQUAL "")
  file(TOUCH "${STAMP}")
endif()
