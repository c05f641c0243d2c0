#pragma once
// Stand-ins for what GNUstep lacks of the tray and of single-instance
// launching. Never part of a build for Apple's systems.
//
// The status bar. GNUstep's +[NSStatusBar systemStatusBar] answers no item
// under X (-statusItemWithLength: is nil), so the tray falls back to this
// bar: QuilbyStandInStatusBar makes QuilbyStandInStatusItem objects that
// answer what AppKit's NSStatusItem answers. By default each has a -button
// (a QuilbyStandInStatusBarButton) and -setVisible:, as on macOS 10.12 and
// later; with set_stand_in_status_items_old_style(true) it has neither, as
// GNUstep's own NSStatusItem and macOS before 10.10, and takes the image,
// title, tooltip, target, action and mask itself. Every call is recorded
// (webkit_stand_ins.hpp: set_stand_in_recorder) with the class named as
// AppKit's: "NSStatusBar", "NSStatusItem", "NSStatusBarButton".
//
// Running applications. GNUstep's NSRunningApplication knows of no process
// (no current application, an empty list for every identifier: tried under
// Xvfb with two GNUstep processes), so its
// +runningApplicationsWithBundleIdentifier: is replaced (or the class made,
// where it is missing) by one that answers from a small record of running
// instances, as QuilbyStandInRunningApplication objects: one file per process in a folder of the temporary folder
// ($TMPDIR or /tmp, "quilby-running-applications"), named by the process
// id, holding the identifier and the process's start time (so that a file
// a killed process left, or a process id used again, counts for nothing,
// and is removed at the next lookup).
// -activateWithOptions: is recorded, as
// {"class": "NSRunningApplication", "selector": "activateWithOptions:",
//  "args": [pid, options]}, and answers YES.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

using id = struct objc_object*;

namespace quilby::shell::cocoa {

// The stand-in status bar (made once). Main thread.
id stand_in_status_bar();
// Items made from now on lack -button and -setVisible: (or have them again).
void set_stand_in_status_items_old_style(bool old_style);

// Each acts as the system on the stand-in items, numbered in the order they
// were made among those still in the bar; false when there is no such item.
// Main thread.
//
// A click with "left", "right" or "middle" at the pointer's place: an item
// with a menu opens it (as AppKit does, no action is sent); else, when the
// item's mask (sendActionOn:) takes that mouse-up, the event is made
// NSApp's current event and the item's action is sent to its target. The
// click is recorded as {"class": "NSStatusItem", "selector": "click",
// "args": [button, "menu" | "action" | "ignored"]}.
bool click_status_item(std::size_t index, std::string_view button);
// Chooses the entry at `path` (indices from the menu down) in the menu the
// item showed last: the menu performs the entry's action. False when the
// item showed no menu or there is no such entry.
bool choose_status_item_menu_entry(std::size_t index, const std::vector<long>& path);

// Registers the NSRunningApplication stand-in and this process as a running
// instance of `identifier`. Main thread, once.
void install_running_application_stand_in(const std::string& identifier);

}  // namespace quilby::shell::cocoa
