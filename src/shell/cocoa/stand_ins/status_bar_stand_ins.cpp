#include "shell/cocoa/stand_ins/status_bar_stand_ins.hpp"

#include "objc/classes.hpp"
#include "objc/encoding.hpp"
#include "objc/foundation.hpp"
#include "objc/runtime.hpp"
#include "shell/cocoa/stand_ins/webkit_stand_ins.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iomanip>
#include <memory>
#include <sstream>
#include <sys/stat.h>

namespace quilby::shell::cocoa {

namespace {

using nlohmann::json;
using objc::Bool;
using objc::Owned;
using objc::send;

constinit objc::ClassRef application_class{"NSApplication"};
constinit objc::ClassRef event_class{"NSEvent"};
constinit objc::ClassRef date_class{"NSDate"};
constinit objc::Selector shared_application_selector{"sharedApplication"};
constinit objc::Selector alloc_selector{"alloc"};
constinit objc::Selector init_selector{"init"};
constinit objc::Selector autorelease_selector{"autorelease"};
constinit objc::Selector mouse_location_selector{"mouseLocation"};
constinit objc::Selector mouse_event_selector{
    "mouseEventWithType:location:modifierFlags:timestamp:windowNumber:context:eventNumber:clickCount:"
    "pressure:"};
constinit objc::Selector post_event_selector{"postEvent:atStart:"};
constinit objc::Selector next_event_selector{"nextEventMatchingMask:untilDate:inMode:dequeue:"};
constinit objc::Selector distant_past_selector{"distantPast"};
constinit objc::Selector send_action_selector{"sendAction:to:from:"};
constinit objc::Selector menu_delegate_selector{"delegate"};
constinit objc::Selector menu_needs_update_selector{"menuNeedsUpdate:"};
constinit objc::Selector number_of_items_selector{"numberOfItems"};
constinit objc::Selector item_at_index_selector{"itemAtIndex:"};
constinit objc::Selector perform_action_selector{"performActionForItemAtIndex:"};
constinit objc::Selector item_title_selector{"title"};
constinit objc::Selector is_separator_selector{"isSeparatorItem"};
constinit objc::Selector is_enabled_selector{"isEnabled"};
constinit objc::Selector item_state_selector{"state"};
constinit objc::Selector submenu_selector{"submenu"};
constinit objc::Selector image_size_selector{"size"};
constinit objc::Selector representations_selector{"representations"};
constinit objc::Selector count_selector{"count"};
constinit objc::Selector object_at_index_selector{"objectAtIndex:"};
constinit objc::Selector pixels_wide_selector{"pixelsWide"};
constinit objc::Selector pixels_high_selector{"pixelsHigh"};
constinit objc::Selector bitmap_data_selector{"bitmapData"};
constinit objc::Selector bytes_per_row_selector{"bytesPerRow"};

// NSEventType of the mouse-ups; NSEventMaskAny.
constexpr unsigned long LEFT_MOUSE_UP = 2, RIGHT_MOUSE_UP = 4, OTHER_MOUSE_UP = 26;
// All bits set, so nextEventMatchingMask: takes whatever event is first in the queue.
constexpr unsigned long ANY_EVENT = ~0ul;

// -- The status bar ------------------------------------------------------------

// What a click acts on: the image, title, tooltip and action of an item (the
// old API) or of its button.
struct Face {
  // Stored as descriptions rather than objects: "nil" until set, then the text describe_image
  // gives.
  std::string image = "nil";
  std::string title;
  std::string tooltip;
  id target = nullptr;  // weak, as AppKit's
  SEL action = nullptr;
  // One bit per NSEventType: a click of type t acts only when bit t is set, so by default only a
  // left mouse-up sends the action.
  unsigned long long mask = 1ull << LEFT_MOUSE_UP;  // AppKit's default
};

struct ItemState {
  // The object this state belongs to, so the destructor can take it out of the bar list.
  id self = nullptr;
  // Shared with the button's ButtonState, so a setter called on the button changes what a click on
  // the item reads.
  std::shared_ptr<Face> face = std::make_shared<Face>();
  Owned button;      // nil for an old-style item
  Owned menu;        // the item's own menu
  // Kept so choose_status_item_menu_entry walks the menu shown most recently, which may be one
  // passed to popUpStatusItemMenu: rather than the item's own.
  Owned shown_menu;  // the menu shown last
  bool visible = true;
  double length = 0;
  ~ItemState();
};

struct ButtonState {
  std::shared_ptr<Face> face;
  id item = nullptr;  // weak: the item holds the button
};

// Read only when an item is made; changing it later leaves existing items of the other kind as
// they are.
bool old_style = false;

// The items in the bar, in the order they were made (not kept: an item
// nothing holds goes, as in AppKit).
std::vector<id>& items_in_bar() {
  // Holds raw pointers without retaining them; entries leave through ItemState's destructor or
  // removeStatusItem:, and nothing here releases them.
  static std::vector<id> items;
  return items;
}

// Removes every occurrence; an id that is not listed leaves the list unchanged.
void leave_bar(id item) { std::erase(items_in_bar(), item); }

// Runs when the item's state is destroyed, so a freed item can no longer be reached by index.
ItemState::~ItemState() { leave_bar(self); }

// Buttons are checked first; an object of neither kind gives null, and the setters then only
// record the call.
Face* face_of(id self) {
  if (auto* button = objc::state_of<ButtonState>(self)) return button->face.get();
  if (auto* item = objc::state_of<ItemState>(self)) return item->face.get();
  return nullptr;
}

// Anything without a ButtonState is named NSStatusItem, old-style items included.
const char* class_of(id self) { return objc::state_of<ButtonState>(self) ? "NSStatusBarButton" : "NSStatusItem"; }

// Tells a nil string ("nil") apart from one whose text cannot be read (empty).
std::string text_of(id string) { return string ? objc::ns_string_to_text(string).value_or("") : "nil"; }

// "size WxH, pixels WxH" of an NSImage, and the bytes of a picture of at
// most 16 pixels as AppKit holds them (premultiplied RGBA), in hex.
std::string describe_image(id image) {
  if (image == nullptr) return "nil";
  const objc::Size size = send<objc::Size>(image, image_size_selector);
  std::ostringstream out;
  out << "size " << size.width << "x" << size.height;
  id reps = send(image, representations_selector);
  // Only the first representation is described; with none, only the point size appears.
  if (send<unsigned long>(reps, count_selector) > 0) {
    id rep = send<id, unsigned long>(reps, object_at_index_selector, 0);
    const long width = send<long>(rep, pixels_wide_selector), height = send<long>(rep, pixels_high_selector);
    out << ", pixels " << width << "x" << height;
    const auto* data = reinterpret_cast<const unsigned char*>(send<char*>(rep, bitmap_data_selector));
    const long stride = send<long>(rep, bytes_per_row_selector);
    // Bytes are written only for at most 16 pixels with rows of at least 4 bytes per pixel.
    // Example: a 2x2 image with 8 bytes per row gives four groups of 8 hex digits, rows read
    // y*stride apart.
    if (data != nullptr && width * height <= 16 && stride >= width * 4) {
      out << ":" << std::hex << std::setfill('0');
      for (long y = 0; y < height; ++y) {
        for (long x = 0; x < width; ++x) {
          out << ' ';
          for (long c = 0; c < 4; ++c) out << std::setw(2) << unsigned{data[y * stride + x * 4 + c]};
        }
      }
    }
  }
  return out.str();
}

json describe_menu(id menu) {
  json entries = json::array();
  // Recurses into each submenu, so the result mirrors the whole tree; a separator becomes just
  // {"separator": true}.
  const auto n = send<long>(menu, number_of_items_selector);
  for (long i = 0; i < n; ++i) {
    id item = send<id, long>(menu, item_at_index_selector, i);
    if (objc::is_yes(send<Bool>(item, is_separator_selector))) {
      entries.push_back({{"separator", true}});
      continue;
    }
    json entry{{"title", text_of(send(item, item_title_selector))},
               {"enabled", objc::is_yes(send<Bool>(item, is_enabled_selector))},
               {"state", send<long>(item, item_state_selector)}};
    if (id sub = send(item, submenu_selector)) entry["submenu"] = describe_menu(sub);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// AppKit shows the menu: its delegate is told first, then what it shows is
// recorded.
void show_menu(ItemState& item, id menu) {
  id delegate = send(menu, menu_delegate_selector);
  // The delegate gets menuNeedsUpdate: before the menu is described, so items it adds or changes
  // there show up in the record.
  if (objc::responds_to(delegate, menu_needs_update_selector)) {
    send<void, id>(delegate, menu_needs_update_selector, menu);
  }
  // Retained so the menu stays valid for a later choose_status_item_menu_entry even if the caller
  // lets it go.
  item.shown_menu = Owned::retain(menu);
  // The whole tree is dumped to one JSON string and recorded as a single argument.
  record_stand_in_call("NSMenu", "shown", json::array({describe_menu(menu).dump()}));
}

// The face's action, sent while `event` is the application's current event
// (AppKit's loop makes each event current as it hands it on).
void send_face_action(id sender, const Face& face, id event) {
  id app = send(application_class.require(), shared_application_selector);
  // Posting the event at the front of the queue and dequeuing at once with distantPast makes it
  // the current event; with no event, the current one is left as it was.
  if (event != nullptr) {
    send<void, id, Bool>(app, post_event_selector, event, objc::to_bool(true));
    (void)send<id, unsigned long, id, id, Bool>(app, next_event_selector, ANY_EVENT,
                                                send(date_class.require(), distant_past_selector),
                                                objc::make_string("NSDefaultRunLoopMode"), objc::to_bool(true));
  }
  // With no action nothing is sent; the target, possibly nil, is passed to sendAction:to:from: as
  // stored.
  if (face.action != nullptr) {
    (void)send<Bool, SEL, id, id>(app, send_action_selector, face.action, face.target, sender);
  }
}

// -- The setters of items (old API) and buttons

void set_image(id self, SEL, id image) {
  if (Face* face = face_of(self)) face->image = describe_image(image);
  record_stand_in_call(class_of(self), "setImage:", json::array({describe_image(image)}));
}
void set_title(id self, SEL, id title) {
  if (Face* face = face_of(self)) face->title = text_of(title);
  record_stand_in_call(class_of(self), "setTitle:", json::array({text_of(title)}));
}
void set_tool_tip(id self, SEL, id tip) {
  if (Face* face = face_of(self)) face->tooltip = text_of(tip);
  record_stand_in_call(class_of(self), "setToolTip:", json::array({text_of(tip)}));
}
void set_target(id self, SEL, id target) {
  if (Face* face = face_of(self)) face->target = target;
  record_stand_in_call(class_of(self), "setTarget:",
                       json::array({target ? object_getClassName(target) : "nil"}));
}
void set_action(id self, SEL, SEL action) {
  if (Face* face = face_of(self)) face->action = action;
  record_stand_in_call(class_of(self), "setAction:", json::array({action ? sel_getName(action) : "nil"}));
}
// Returns the previous mask; an object with no face returns 0 and stores nothing.
long send_action_on(id self, SEL, unsigned long long mask) {
  Face* face = face_of(self);
  const unsigned long long before = face ? face->mask : 0;
  if (face) face->mask = mask;
  record_stand_in_call(class_of(self), "sendActionOn:", json::array({std::to_string(mask)}));
  return static_cast<long>(before);
}

// -[NSStatusBarButton performClick:]: the item's menu when it has one, else
// the action, with no mouse event.
void perform_click(id self, SEL, id) {
  record_stand_in_call("NSStatusBarButton", "performClick:");
  auto* button = objc::state_of<ButtonState>(self);
  // The button's back pointer is weak, so this finds the item only through its state; with no
  // item, nothing happens beyond the record.
  auto* item = button ? objc::state_of<ItemState>(button->item) : nullptr;
  if (item == nullptr) return;
  // A menu wins, and the mask is not consulted here, unlike in click_status_item.
  if (item->menu) return show_menu(*item, item->menu.get());
  // No event is made, so the application's current event stays whatever it was.
  send_face_action(self, *button->face, nullptr);
}

// -- The items' own methods

id item_button(id self, SEL) {
  auto* item = objc::state_of<ItemState>(self);
  // Old-style items have no button, and an object without state also answers nil.
  return item ? item->button.get() : nullptr;
}
void set_visible(id self, SEL, Bool visible) {
  if (auto* item = objc::state_of<ItemState>(self)) item->visible = objc::is_yes(visible);
  record_stand_in_call("NSStatusItem", "setVisible:", json::array({objc::is_yes(visible) ? "YES" : "NO"}));
}
void set_length(id self, SEL, double length) {
  if (auto* item = objc::state_of<ItemState>(self)) item->length = length;
  std::ostringstream text;
  text << length;
  record_stand_in_call("NSStatusItem", "setLength:", json::array({text.str()}));
}
void set_menu(id self, SEL, id menu) {
  if (auto* item = objc::state_of<ItemState>(self)) item->menu = Owned::retain(menu);
  record_stand_in_call("NSStatusItem", "setMenu:", json::array({menu ? describe_menu(menu).dump() : "nil"}));
}
void pop_up_status_item_menu(id self, SEL, id menu) {
  record_stand_in_call("NSStatusItem", "popUpStatusItemMenu:");
  // Unlike setMenu:, the menu is shown at once and not kept as the item's own; a nil menu is only
  // recorded.
  if (auto* item = objc::state_of<ItemState>(self); item && menu) show_menu(*item, menu);
}

// The button's state is supplied by the item when the item is made, so this class is made only
// through status_item_with_length.
Class button_class() {
  static const Class cls = objc::define_class(
      "QuilbyStandInStatusBarButton", objc::ns_object_class(),
      {objc::method<&set_image>("setImage:"), objc::method<&set_title>("setTitle:"),
       objc::method<&set_tool_tip>("setToolTip:"), objc::method<&set_target>("setTarget:"),
       objc::method<&set_action>("setAction:"), objc::method<&send_action_on>("sendActionOn:"),
       objc::method<&perform_click>("performClick:")},
      objc::WITH_STATE);
  return cls;
}

// As on macOS 10.12 and later: the button takes the picture, title, tooltip
// and action.
Class item_class() {
  static const Class cls = objc::define_class(
      "QuilbyStandInStatusItem", objc::ns_object_class(),
      {objc::method<&item_button>("button"), objc::method<&set_visible>("setVisible:"),
       objc::method<&set_length>("setLength:"), objc::method<&set_menu>("setMenu:")},
      objc::WITH_STATE);
  return cls;
}

// As GNUstep's own NSStatusItem and macOS before 10.10: no button.
Class old_item_class() {
  // Has the setters itself because these items hold their Face directly.
  static const Class cls = objc::define_class(
      "QuilbyStandInOldStatusItem", objc::ns_object_class(),
      {objc::method<&set_image>("setImage:"), objc::method<&set_title>("setTitle:"),
       objc::method<&set_tool_tip>("setToolTip:"), objc::method<&set_target>("setTarget:"),
       objc::method<&set_action>("setAction:"), objc::method<&send_action_on>("sendActionOn:"),
       objc::method<&set_length>("setLength:"), objc::method<&set_menu>("setMenu:"),
       objc::method<&pop_up_status_item_menu>("popUpStatusItemMenu:")},
      objc::WITH_STATE);
  return cls;
}

id status_item_with_length(id, SEL, double length) {
  std::ostringstream text;
  text << length;
  record_stand_in_call("NSStatusBar", "statusItemWithLength:", json::array({text.str()}));
  // The state is checked through state_of; without it the call answers nil and nothing is listed.
  Owned item = objc::make_object<ItemState>(old_style ? old_item_class() : item_class());
  auto* state = objc::state_of<ItemState>(item.get());
  if (state == nullptr) return nullptr;
  state->self = item.get();
  state->length = length;
  if (!old_style) {
    // The button shares the item's Face and points back weakly, while the item's Owned holds the
    // button.
    state->button = objc::make_object<ButtonState>(button_class(), ButtonState{state->face, item.get()});
  }
  // Listed before returning, so index order is creation order.
  items_in_bar().push_back(item.get());
  // Autoreleased, as AppKit's: the caller keeps it.
  id kept = item.get();
  // The retain balances the autorelease: when `item`'s Owned releases at scope end, the object
  // lives on until the pool drains or the caller retains it.
  objc::retain(kept);
  return send(kept, autorelease_selector);
}

void remove_status_item(id, SEL, id item) {
  // Records whether the item was listed, then unlists it; the item object itself is not released
  // here.
  record_stand_in_call("NSStatusBar", "removeStatusItem:",
                       json::array({std::find(items_in_bar().begin(), items_in_bar().end(), item) !=
                                            items_in_bar().end()
                                        ? "in the bar"
                                        : "not in the bar"}));
  leave_bar(item);
}

Class bar_class() {
  static const Class cls = objc::define_class(
      "QuilbyStandInStatusBar", objc::ns_object_class(),
      {objc::method<&status_item_with_length>("statusItemWithLength:"),
       objc::method<&remove_status_item>("removeStatusItem:")});
  return cls;
}

// Indexes into creation order among items still listed; an index out of range gives null, which
// the drivers turn into false.
ItemState* item_at(std::size_t index) {
  const auto& items = items_in_bar();
  return index < items.size() ? objc::state_of<ItemState>(items[index]) : nullptr;
}

// -- Running applications ------------------------------------------------------

std::string registry_folder() {
  // Uses TMPDIR when it is set and non-empty, else /tmp; every process sharing that value sees one
  // registry.
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quilby-running-applications";
}

// The process's start time, in clock ticks after boot (/proc/<pid>/stat,
// field 22); empty when the process is gone.
std::string start_time_of(pid_t pid) {
  // A process that is gone gives an empty read, so no ')' is found and the result is empty.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold spaces.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Counting starts at 3 because parsing begins just after field 2; a line too short gives empty.
  for (int n = 3; n <= 22 && fields >> field; ++n) {
    if (n == 22) return field;
  }
  return {};
}

struct RunningState {
  pid_t pid = 0;
  std::string identifier;
};

// Set only after the file is fully written, so remove_own_entry unlinks only a file this process
// wrote whole.
std::string own_entry;  // this process's file, removed at exit

void remove_own_entry() {
  if (!own_entry.empty()) ::unlink(own_entry.c_str());
}

Class running_class();

id running_with_bundle_identifier(id, SEL, id identifier) {
  const std::string wanted = text_of(identifier);
  record_stand_in_call("NSRunningApplication", "runningApplicationsWithBundleIdentifier:", json::array({wanted}));
  std::vector<id> found;
  const std::string folder = registry_folder();
  // A missing folder answers an empty array.
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      // Only names made wholly of digits and above zero count, which skips "." and ".." and other
      // files.
      if (pid <= 0 || end == nullptr || *end != '\0') continue;
      const std::string path = folder + "/" + entry->d_name;
      std::ifstream in(path);
      std::string name, started;
      // Each entry needs two lines: the identifier, then the start time.
      if (!std::getline(in, name) || !std::getline(in, started)) continue;
      // Counted only while that very process runs; what a process gone left
      // is removed.
      if (started.empty() || start_time_of(static_cast<pid_t>(pid)) != started) {
        ::unlink(path.c_str());
        continue;
      }
      // Stale entries are pruned before matching, so any lookup cleans up after every process that
      // is gone. The caller's own entry matches too, which is why activate_running_instance skips
      // its own pid.
      if (name != wanted) continue;
      Owned app = objc::make_object<RunningState>(running_class(), RunningState{static_cast<pid_t>(pid), name});
      // Retaining and then autoreleasing keeps each object alive after its Owned releases at the
      // end of the loop body.
      objc::retain(app.get());
      found.push_back(send(app.get(), autorelease_selector));
    }
    ::closedir(dir);
  }
  return objc::make_array(found);
}

int process_identifier(id self, SEL) {
  const auto* state = objc::state_of<RunningState>(self);
  // 0 for an object without state.
  return state ? state->pid : 0;
}

id bundle_identifier(id self, SEL) {
  const auto* state = objc::state_of<RunningState>(self);
  return state ? objc::make_string(state->identifier) : nullptr;
}

// Only records the pid and options and answers YES; no window is brought forward.
Bool activate_with_options(id self, SEL, unsigned long options) {
  record_stand_in_call("NSRunningApplication", "activateWithOptions:",
                       json::array({std::to_string(process_identifier(self, nullptr)), std::to_string(options)}));
  return objc::to_bool(true);
}

// The running applications the lookup answers.
Class running_class() {
  static const Class cls = objc::define_class(
      "QuilbyStandInRunningApplication", objc::ns_object_class(),
      {objc::method<&process_identifier>("processIdentifier"),
       objc::method<&bundle_identifier>("bundleIdentifier"),
       objc::method<&activate_with_options>("activateWithOptions:")},
      objc::WITH_STATE);
  return cls;
}

}  // namespace

id stand_in_status_bar() {
  // One bar for the process, kept by the static for its whole life; the pool takes what is
  // autoreleased while it is made.
  static const Owned bar = [] {
    objc::AutoreleasePool pool;
    return Owned::adopt(send(send(bar_class(), alloc_selector), init_selector));
  }();
  return bar.get();
}

// Affects only items made after the call.
void set_stand_in_status_items_old_style(bool old) { old_style = old; }

// Any button name other than "right" or "middle" counts as left.
bool click_status_item(std::size_t index, std::string_view button) {
  objc::AutoreleasePool pool;
  ItemState* item = item_at(index);
  if (item == nullptr) return false;
  // A menu takes over the click whatever button was used and whatever the mask says.
  if (item->menu) {
    record_stand_in_call("NSStatusItem", "click", json::array({button, "menu"}));
    show_menu(*item, item->menu.get());
    return true;
  }
  // Example: "right" gives type 4, so the click acts only if bit 4 of the mask is set; the default
  // mask has only bit 2, so it is recorded as ignored.
  const unsigned long type = button == "right" ? RIGHT_MOUSE_UP : button == "middle" ? OTHER_MOUSE_UP : LEFT_MOUSE_UP;
  const Face& face = *item->face;
  if ((face.mask & (1ull << type)) == 0) {
    record_stand_in_call("NSStatusItem", "click", json::array({button, "ignored"}));
    return true;
  }
  record_stand_in_call("NSStatusItem", "click", json::array({button, "action"}));
  // The event is made at the current mouse location with a click count of 1, and send_face_action
  // makes it current for the action.
  const objc::Point at = send<objc::Point>(event_class.require(), mouse_location_selector);
  id event = send<id, unsigned long, objc::Point, unsigned long, double, long, id, long, long, float>(
      event_class.require(), mouse_event_selector, type, at, 0, 0.0, 0, nullptr, 0, 1, 1.0f);
  // The sender is the button when there is one, else the old-style item itself.
  send_face_action(item->button ? item->button.get() : item->self, face, event);
  return true;
}

bool choose_status_item_menu_entry(std::size_t index, const std::vector<long>& path) {
  objc::AutoreleasePool pool;
  ItemState* item = item_at(index);
  // A menu must have been shown first, and an empty path chooses nothing.
  if (item == nullptr || !item->shown_menu || path.empty()) return false;
  id menu = item->shown_menu.get();
  // Every index but the last picks a submenu and is checked against the item count first; stepping
  // onto an item with no submenu makes menu nil, and the check below fails. Example: {1, 0} takes
  // item 1's submenu, then performs its item 0.
  for (std::size_t i = 0; menu != nullptr && i + 1 < path.size(); ++i) {
    if (path[i] < 0 || path[i] >= send<long>(menu, number_of_items_selector)) return false;
    menu = send(send<id, long>(menu, item_at_index_selector, path[i]), submenu_selector);
  }
  if (menu == nullptr || path.back() < 0 || path.back() >= send<long>(menu, number_of_items_selector)) return false;
  // performActionForItemAtIndex: runs the entry's action as a user's choice would.
  send<void, long>(menu, perform_action_selector, path.back());
  return true;
}

void install_running_application_stand_in(const std::string& identifier) {
  // Runs once; the identifier passed on later calls is ignored.
  static const bool installed = [&identifier] {
    (void)running_class();
    // GNUstep's class knows of no process (it answers no current
    // application and an empty list): its lookup is replaced.
    const objc::MethodEntry lookup = objc::class_method<&running_with_bundle_identifier>(
        "runningApplicationsWithBundleIdentifier:");
    // When NSRunningApplication exists, only its class method is replaced on the metaclass;
    // otherwise a bare class with just the lookup is defined.
    if (Class real = objc_lookUpClass("NSRunningApplication")) {
      class_replaceMethod(objc::metaclass_of(real), sel_registerName(lookup.selector), lookup.implementation,
                          lookup.types);
    } else {
      (void)objc::define_class("NSRunningApplication", objc::ns_object_class(), {lookup});
    }
    const std::string folder = registry_folder();
    // Every failure from here on keeps the lookup but registers no entry; the lambda still returns
    // true, so nothing is retried.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return true;
    const std::string started = start_time_of(::getpid());
    const std::string path = folder + "/" + std::to_string(::getpid());
    // O_NOFOLLOW makes the open fail if the path is a symbolic link; O_TRUNC replaces an entry
    // left by an earlier process with the same pid.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return true;
    // Two lines, identifier then start time, in the order the lookup reads them; an empty start
    // time makes the entry count as gone.
    const std::string text = identifier + "\n" + started + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // A short write is undone so no partial entry is left.
    if (!written) {
      ::unlink(path.c_str());
      return true;
    }
    own_entry = path;
    // Registered only after success, so the exit handler removes only a file this process made.
    std::atexit(remove_own_entry);
    return true;
  }();
  (void)installed;
}

}  // namespace quilby::shell::cocoa
