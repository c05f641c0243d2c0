# quilby_add_bundle(<target> CONFIG <app.json> [PROGRAM <executable target>]
#                   [SOURCE_DIR <folder the data file's paths start from>])
#
# The macOS application bundle, "<product name>.app", laid out by the build on
# every host (CMake's MACOSX_BUNDLE acts only when the target system is
# Apple's, and then the layout could not be checked anywhere else):
#
#   <build>/macos/<product name>.app/Contents/
#     Info.plist       identity, version, minimum system, icon, architectures
#     PkgInfo          APPL????
#     MacOS/<executable>
#     Resources/<icon>.icns
#   <build>/macos/<executable>.entitlements   beside the bundle, for codesign
#
# Everything comes from the data file at build time (packaging/macos/
# write_bundle.cmake), so editing config/app.json and building again changes
# the bundle. Signing and notarizing are done on a Mac afterwards (README,
# "Signing the macOS app").
#
# Contents/MacOS holds PROGRAM when one is given: the Cocoa program, the only
# one a bundle is for (on Apple's system the app itself; on GNUstep the same
# code built for GNUstep, which shows the layout but is no macOS program).
# Without one (a GTK build, or a Cocoa build with no program yet), it holds a
# placeholder script named as the executable, so that the layout is complete
# and checked on every build, and cannot be taken for a working app.
#
# Push notifications need nothing in Info.plist on macOS: the app is entitled
# to the push service by com.apple.developer.aps-environment, which the
# entitlements file carries and a provisioning profile must allow. Set
# QUILBY_PROVISIONING_PROFILE to that profile and the build copies it into the
# bundle as Contents/embedded.provisionprofile.
#
# Sets QUILBY_BUNDLE_DIR, QUILBY_INFO_PLIST and QUILBY_ENTITLEMENTS (cache,
# internal) to where the build writes them, and QUILBY_BUNDLE_PROGRAM to the
# program target it holds (empty for the placeholder).
set(_quilby_bundle_script ${CMAKE_CURRENT_LIST_DIR}/../packaging/macos/write_bundle.cmake)
cmake_path(NORMAL_PATH _quilby_bundle_script)

set(QUILBY_PROVISIONING_PROFILE "" CACHE FILEPATH
    "Provisioning profile copied into the macOS bundle (enables the push entitlement)")

function(quilby_add_bundle target)
  cmake_parse_arguments(ARG "" "CONFIG;PROGRAM;SOURCE_DIR" "" ${ARGN})
  if(NOT ARG_SOURCE_DIR)
    set(ARG_SOURCE_DIR ${PROJECT_SOURCE_DIR})
  endif()
  file(READ ${ARG_CONFIG} app_json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_CONFIG})
  string(JSON product_name GET "${app_json}" shell product_name)
  string(JSON executable GET "${app_json}" bundle executable)
  string(JSON icon_file GET "${app_json}" bundle icon_file)
  if(NOT IS_ABSOLUTE ${icon_file})
    set(icon_file ${ARG_SOURCE_DIR}/${icon_file})
  endif()

  set(out ${CMAKE_BINARY_DIR}/macos)
  set(app "${out}/${product_name}.app")
  set(entitlements ${out}/${executable}.entitlements)
  set(stamp ${out}/${target}.stamp)
  get_filename_component(templates ${_quilby_bundle_script} DIRECTORY)

  set(program_args "")
  set(program_depends "")
  if(ARG_PROGRAM)
    set(program_args "-DPROGRAM=$<TARGET_FILE:${ARG_PROGRAM}>")
    set(program_depends ${ARG_PROGRAM})
  endif()
  set(profile_depends "")
  if(QUILBY_PROVISIONING_PROFILE)
    set(profile_depends ${QUILBY_PROVISIONING_PROFILE})
  endif()

  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DCONFIG=${ARG_CONFIG} -DSOURCE_DIR=${ARG_SOURCE_DIR}
            "-DAPP=${app}" -DENTITLEMENTS=${entitlements} ${program_args}
            "-DPROFILE=${QUILBY_PROVISIONING_PROFILE}" -DSTAMP=${stamp}
            -P ${_quilby_bundle_script}
    DEPENDS ${ARG_CONFIG} ${_quilby_bundle_script} ${templates}/Info.plist.in
            ${templates}/entitlements.plist.in ${icon_file} ${program_depends} ${profile_depends}
    BYPRODUCTS "${app}/Contents/Info.plist" ${entitlements}
    COMMENT "macOS bundle: ${product_name}.app"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${stamp})

  set(QUILBY_BUNDLE_DIR "${app}" CACHE INTERNAL "")
  set(QUILBY_INFO_PLIST "${app}/Contents/Info.plist" CACHE INTERNAL "")
  set(QUILBY_ENTITLEMENTS ${entitlements} CACHE INTERNAL "")
  set(QUILBY_BUNDLE_PROGRAM "${ARG_PROGRAM}" CACHE INTERNAL "")
endfunction()
