# The toolkit backend the program is built for:
#   gtk    GTK 4 + WebKitGTK 6.0 (the default on Linux)
#   cocoa  AppKit + WebKit (the default on Apple); on Linux, GNUstep's AppKit
# Only the chosen backend's packages are looked for. The backend's target is
# quilby_shell_${QUILBY_BACKEND} (QUILBY_BACKEND_TARGET); a build whose backend
# has no target yet builds everything else and no program.
if(APPLE)
  set(quilby_default_backend cocoa)
else()
  set(quilby_default_backend gtk)
endif()
set(QUILBY_BACKEND ${quilby_default_backend} CACHE STRING "Toolkit backend: gtk or cocoa")
set_property(CACHE QUILBY_BACKEND PROPERTY STRINGS gtk cocoa)
if(NOT QUILBY_BACKEND MATCHES "^(gtk|cocoa)$")
  message(FATAL_ERROR "QUILBY_BACKEND is \"${QUILBY_BACKEND}\"; it must be gtk or cocoa")
endif()
set(QUILBY_BACKEND_TARGET quilby_shell_${QUILBY_BACKEND})

# GNUstep's AppKit, for the cocoa backend on a system other than Apple's:
# quilby_gnustep_gui. Code that names classes only by text references no
# symbol of the library, so it is linked with --no-as-needed (otherwise the
# linker drops it and every class lookup answers nil). Drawing needs the
# cairo backend bundle (gnustep-back0.29-cairo).
if(QUILBY_BACKEND STREQUAL "cocoa" AND NOT APPLE)
  find_library(QUILBY_GNUSTEP_GUI_LIBRARY gnustep-gui)
  find_path(QUILBY_GNUSTEP_INCLUDE_DIR AppKit/NSApplication.h PATH_SUFFIXES GNUstep)
  find_path(QUILBY_GNUSTEP_CAIRO_BUNDLE libgnustep-cairo-029.bundle
    PATHS /usr/lib/GNUstep/Bundles /usr/local/lib/GNUstep/Bundles
          /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/GNUstep/Bundles NO_DEFAULT_PATH)
  if(NOT QUILBY_GNUSTEP_GUI_LIBRARY OR NOT QUILBY_GNUSTEP_INCLUDE_DIR
     OR NOT QUILBY_GNUSTEP_CAIRO_BUNDLE)
    message(FATAL_ERROR "QUILBY_BACKEND=cocoa needs GNUstep's AppKit on this system: install "
                        "libgnustep-gui-dev and gnustep-back0.29-cairo (scripts/install-deps)")
  endif()
  add_library(quilby_gnustep_gui INTERFACE)
  target_link_libraries(quilby_gnustep_gui INTERFACE
    "-Wl,--push-state,--no-as-needed" ${QUILBY_GNUSTEP_GUI_LIBRARY} "-Wl,--pop-state")
  message(STATUS "Backend: cocoa on GNUstep (${QUILBY_GNUSTEP_GUI_LIBRARY})")
else()
  message(STATUS "Backend: ${QUILBY_BACKEND}")
endif()
