// One instance of the application at a time. Launch Services already keeps
// one per bundle for the Finder, `open` and the Dock (a second launch
// arrives as applicationShouldHandleReopen:hasVisibleWindows:, which shows
// the window); a program started directly does not go through it. So at
// start, before any window, the running applications of the configured
// identifier are asked for (+[NSRunningApplication
// runningApplicationsWithBundleIdentifier:], macOS 10.6): the configured
// one, because a program run outside its bundle has no bundle identifier of
// its own. When another process has it, it is activated with all its
// windows and this one ends with status 0.
//
// GNUstep has no NSRunningApplication class; there a stand-in answers from a
// record of running instances (stand_ins/status_bar_stand_ins.hpp).

#include "objc/foundation.hpp"
#include "shell/cocoa/cocoa_platform.hpp"

#include <unistd.h>

namespace quilby::shell::cocoa {
namespace {

using objc::send;

constinit objc::ClassRef running_application_class{"NSRunningApplication"};
constinit objc::Selector with_bundle_identifier_selector{"runningApplicationsWithBundleIdentifier:"};
constinit objc::Selector process_identifier_selector{"processIdentifier"};
constinit objc::Selector activate_with_options_selector{"activateWithOptions:"};
constinit objc::Selector count_selector{"count"};
constinit objc::Selector object_at_index_selector{"objectAtIndex:"};

// NSApplicationActivateAllWindows.
constexpr unsigned long ACTIVATE_ALL_WINDOWS = 1;

}  // namespace

bool activate_running_instance(const std::string& identifier) {
  Class cls = running_application_class.find();
  if (cls == Nil || identifier.empty()) return false;
  objc::AutoreleasePool pool;
  id list = send<id, id>(cls, with_bundle_identifier_selector, ns_string(identifier));
  const auto n = send<unsigned long>(list, count_selector);
  for (unsigned long i = 0; i < n; ++i) {
    id other = send<id, unsigned long>(list, object_at_index_selector, i);
    if (send<int>(other, process_identifier_selector) == ::getpid()) continue;
    (void)send<objc::Bool, unsigned long>(other, activate_with_options_selector, ACTIVATE_ALL_WINDOWS);
    return true;
  }
  return false;
}

}  // namespace quilby::shell::cocoa
