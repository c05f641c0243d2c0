// Page menus on AppKit. Every menu and submenu a page makes is an NSMenu,
// made when it is first shown and filled again from the tree whenever the
// portable side reports a change to it (once per menu per turn of the main
// loop), so the bar and the menus that hold it follow.
//
// Items have one target, an object of the shell's own class: its action
// reads the item's handle and its web view from the item's represented
// object and hands them to PageMenus::choose, which sends the page its
// event. Items of the default menu run what the application's bar runs:
// a command goes to AppCore::dispatch_menu_event, a standard item's action
// to the responder chain.
//
// Key equivalents follow the bar's rules (menu.cpp): Command is the menu
// modifier, a letter is given in lower case with Shift in the mask.
//
// While a page's menu is the application's main menu, the bar installed
// before is kept aside; it comes back when the page's menu handle goes.
//
// An item's icon is shown beside its text, at most 16 points a side; the
// NSImage is made once per icon and kept with the menu that shows it.
//
// A pop-up menu tracks the pointer in a nested run loop until it closes, so
// menu.popup answers first and the menu opens on a later turn of the main
// loop (tasks and replies keep running meanwhile: they are queued in the run
// loop's common modes). One page menu is open at a time: a new one asked for
// while one is open replaces it where AppKit can end tracking
// (-cancelTracking); otherwise it opens once the open one closes. The point
// is in the web view's coordinates whichever way the view counts them
// (-isFlipped); where AppKit lacks
// -popUpMenuPositioningItem:atLocation:inView: (GNUstep), the menu goes to
// +popUpContextMenu:withEvent:forView: with a right-button event at that
// point, and GNUstep opens it under the pointer.

#include "objc/foundation.hpp"
#include "shell/cocoa/operations.hpp"
#include "shell/cocoa/test_seams.hpp"
#include "shell/menu.hpp"
#include "shell/page_menus.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace quilby::shell::cocoa {
namespace {

using objc::Bool;
using objc::Owned;
using objc::send;

constinit objc::ClassRef menu_class{"NSMenu"};
constinit objc::ClassRef menu_item_class{"NSMenuItem"};

constinit objc::Selector alloc_selector{"alloc"};
constinit objc::Selector init_with_title_selector{"initWithTitle:"};
constinit objc::Selector separator_item_selector{"separatorItem"};
constinit objc::Selector add_item_selector{"addItem:"};
constinit objc::Selector number_of_items_selector{"numberOfItems"};
constinit objc::Selector remove_item_at_index_selector{"removeItemAtIndex:"};
constinit objc::Selector item_at_index_selector{"itemAtIndex:"};
constinit objc::Selector set_submenu_selector{"setSubmenu:forItem:"};
constinit objc::Selector set_menu_title_selector{"setTitle:"};
constinit objc::Selector set_target_selector{"setTarget:"};
constinit objc::Selector set_enabled_selector{"setEnabled:"};
constinit objc::Selector set_state_selector{"setState:"};
constinit objc::Selector set_represented_object_selector{"setRepresentedObject:"};
constinit objc::Selector represented_object_selector{"representedObject"};
constinit objc::Selector set_autoenables_selector{"setAutoenablesItems:"};
constinit objc::Selector set_main_menu_selector{"setMainMenu:"};
constinit objc::Selector main_menu_selector{"mainMenu"};
constinit objc::Selector set_windows_menu_selector{"setWindowsMenu:"};
constinit objc::Selector item_title_selector{"title"};
constinit objc::Selector item_action_selector{"action"};
constinit objc::Selector submenu_selector{"submenu"};
constinit objc::Selector is_separator_selector{"isSeparatorItem"};
constinit objc::Selector is_enabled_selector{"isEnabled"};
constinit objc::Selector send_action_selector{"sendAction:to:from:"};
constinit objc::Selector set_image_selector{"setImage:"};
// Pop-up menus.
constinit objc::ClassRef event_class{"NSEvent"};
constinit objc::Selector positioning_selector{"popUpMenuPositioningItem:atLocation:inView:"};
constinit objc::Selector context_menu_selector{"popUpContextMenu:withEvent:forView:"};
constinit objc::Selector cancel_tracking_selector{"cancelTracking"};
constinit objc::Selector mouse_event_selector{
    "mouseEventWithType:location:modifierFlags:timestamp:windowNumber:context:eventNumber:"
    "clickCount:pressure:"};
constinit objc::Selector mouse_location_selector{"mouseLocation"};
constinit objc::Selector convert_rect_from_screen_selector{"convertRectFromScreen:"};
constinit objc::Selector convert_point_from_view_selector{"convertPoint:fromView:"};
constinit objc::Selector convert_point_to_view_selector{"convertPoint:toView:"};
constinit objc::Selector bounds_selector{"bounds"};
constinit objc::Selector is_flipped_selector{"isFlipped"};
constinit objc::Selector is_visible_selector{"isVisible"};
constinit objc::Selector window_number_selector{"windowNumber"};

constexpr char ITEM_ACTION[] = "quilbyPageItem:";
constexpr char COMMAND_ACTION[] = "quilbyMenuCommand:";
// native_action of the default menu's items: "command:<id>" or "action:<selector>".
constexpr std::string_view COMMAND_PREFIX = "command:";
constexpr std::string_view ACTION_PREFIX = "action:";
constexpr long STATE_ON = 1;   // NSControlStateValueOn
constexpr long STATE_OFF = 0;  // NSControlStateValueOff
// NSEventTypeRightMouseDown.
constexpr unsigned long RIGHT_MOUSE_DOWN = 3;
// The side of an item's icon, in points.
constexpr double ICON_SIZE = 16;

struct TargetState {
  CocoaPlatform* platform = nullptr;
};

// The icons of a menu's entries: the page's image and the NSImage made of it.
using Icons = std::map<const MenuNode*, std::pair<std::shared_ptr<const Image>, Owned>>;

// What the backend keeps for a menu or submenu.
struct NativeMenu {
  Owned menu;  // NSMenu
  Icons icons;
};

std::function<void(id, id, objc::Point)>& popup_observer() {
  static std::function<void(id, id, objc::Point)> observer;
  return observer;
}

// Where the pointer is, in the view's coordinates; nullopt when it is not
// over the view.
std::optional<objc::Point> pointer_in(id window, id view) {
  const objc::Point screen = send<objc::Point>(event_class.require(), mouse_location_selector);
  const objc::Rect in_window =
      send<objc::Rect, objc::Rect>(window, convert_rect_from_screen_selector, objc::Rect{screen, {0, 0}});
  const objc::Point at =
      send<objc::Point, objc::Point, id>(view, convert_point_from_view_selector, in_window.origin, nullptr);
  const objc::Rect bounds = send<objc::Rect>(view, bounds_selector);
  if (at.x < bounds.origin.x || at.y < bounds.origin.y || at.x >= bounds.origin.x + bounds.size.width ||
      at.y >= bounds.origin.y + bounds.size.height) {
    return std::nullopt;
  }
  return at;
}

// Shows the menu at the point of the view and tracks it; returns once it
// has closed (an item's action has been sent by then).
void track_popup(id menu, id window, id view, objc::Point at) {
  if (popup_observer()) popup_observer()(menu, view, at);
  if (objc::responds_to(menu, positioning_selector)) {
    send<Bool, id, objc::Point, id>(menu, positioning_selector, nullptr, at, view);
    return;
  }
  const objc::Point in_window =
      send<objc::Point, objc::Point, id>(view, convert_point_to_view_selector, at, nullptr);
  id event = send<id, unsigned long, objc::Point, unsigned long, double, long, id, long, long, float>(
      event_class.require(), mouse_event_selector, RIGHT_MOUSE_DOWN, in_window, 0, 0.0,
      send<long>(window, window_number_selector), nullptr, 0, 1, 1.0f);
  send<void, id, id, id>(menu_class.require(), context_menu_selector, menu, event, view);
}

// The item's represented object: "<handle> <web view label>".
std::string item_key(const MenuNode& node) { return std::to_string(node.rid) + " " + node.owner; }

void on_page_item(id self, SEL, id sender) {
  TargetState* state = objc::state_of<TargetState>(self);
  if (state == nullptr || state->platform == nullptr) return;
  const auto key = objc::ns_string_to_text(send(sender, represented_object_selector));
  if (!key) return;
  const auto space = key->find(' ');
  std::uint64_t rid = 0;
  if (space == std::string::npos ||
      std::from_chars(key->data(), key->data() + space, rid).ec != std::errc{}) {
    return;
  }
  const std::string owner = key->substr(space + 1);
  auto node = state->platform->core().bridge().resources().find<MenuNode>(rid, owner);
  if (node && !node->is_closed) choose_page_menu_entry(*state->platform, *node);
}

Class target_class() {
  static const Class cls =
      objc::define_class("QuilbyCocoaPageMenuTarget", objc::ns_object_class(),
                         {objc::method<&on_page_item>(ITEM_ACTION)}, objc::WITH_STATE);
  return cls;
}

class CocoaMenuBackend final : public MenuBackend {
public:
  explicit CocoaMenuBackend(CocoaPlatform& platform)
      : m_platform(platform), m_target(objc::make_object<TargetState>(target_class(), TargetState{&platform})) {}

  void entries_changed(MenuNode& menu) override {
    if (shown(menu)) fill(menu);
  }
  void state_changed(MenuNode& node) override {
    if (node.parent != nullptr) entries_changed(*node.parent);
  }
  void changes_done() override {
    if (!m_app_menu.expired()) report_main_menu(m_platform);
  }
  void node_closed(MenuNode& node) override {
    if (auto installed = m_app_menu.lock(); installed.get() == &node) restore_bar();
    if (node.native && m_tracked &&
        static_cast<NativeMenu*>(node.native.get())->menu.get() == m_tracked.get()) {
      cancel_tracking();
    }
  }

  Result<> popup(const Caller& caller, MenuNode& menu, std::optional<std::pair<double, double>> at) override {
    objc::AutoreleasePool pool;
    const WindowEntry* entry = m_platform.find(caller.window_label);
    if (entry == nullptr || !entry->webview ||
        !objc::is_yes(send<Bool>(entry->window.get(), is_visible_selector))) {
      return make_error("The window " + nlohmann::json(caller.window_label).dump() + " is not on screen");
    }
    id view = entry->webview.get();
    objc::Point point;
    if (at) {
      // The page counts from the view's top-left corner.
      const objc::Rect bounds = send<objc::Rect>(view, bounds_selector);
      const bool flipped = objc::is_yes(send<Bool>(view, is_flipped_selector));
      point = {bounds.origin.x + at->first,
               flipped ? bounds.origin.y + at->second : bounds.origin.y + bounds.size.height - at->second};
    } else if (auto pointer = pointer_in(entry->window.get(), view)) {
      point = *pointer;
    } else {
      return make_error("The pointer is not over the window; give \"x\" and \"y\"");
    }
    m_next = Popup{menu.weak_from_this(), caller.window_label, point};
    if (m_tracked) {
      cancel_tracking();  // the new one follows once it has closed
    } else if (!m_posted) {
      auto posted = m_platform.post([this] { run_popups(); });
      if (!posted) return posted;
      m_posted = true;
    }
    return {};
  }

  Result<> set_as_app_menu(const Caller&, MenuNode& menu) override {
    objc::AutoreleasePool pool;
    id app = m_platform.application();
    if (m_app_menu.expired()) m_saved_bar = Owned::retain(send(app, main_menu_selector));
    send<void, id>(app, set_main_menu_selector, menu_for(menu));
    m_app_menu = menu.weak_from_this();
    report_main_menu(m_platform);
    return {};
  }

  // A Mac has one menu bar: the window's menu is the bar while the window
  // is the key window, and this shell has one window.
  Result<> set_as_window_menu(const Caller& caller, MenuNode& menu, const std::string& window) override {
    if (!m_platform.has_window(window)) return make_error("No window with the label \"" + window + "\"");
    return set_as_app_menu(caller, menu);
  }

  Result<> set_as_windows_menu(const Caller&, MenuNode& submenu) override {
    objc::AutoreleasePool pool;
    send<void, id>(m_platform.application(), set_windows_menu_selector, menu_for(submenu));
    return {};
  }

  // AppKit takes the bar's menu titled Help as the help menu: the submenu
  // shows where the page put it.
  Result<> set_as_help_menu(const Caller&, MenuNode& submenu) override {
    if (submenu.parent == nullptr) return make_error("The submenu is in no menu");
    return {};
  }

  std::vector<DefaultEntry> default_menu() override {
    objc::AutoreleasePool pool;
    std::vector<DefaultEntry> entries;
    id bar = m_app_menu.expired() ? send(m_platform.application(), main_menu_selector) : m_saved_bar.get();
    if (bar == nullptr) return entries;
    const auto n = send<long>(bar, number_of_items_selector);
    for (long i = 0; i < n; ++i) {
      id holder = send<id, long>(bar, item_at_index_selector, i);
      id submenu = send(holder, submenu_selector);
      if (submenu == nullptr) continue;
      DefaultEntry entry{.type = MenuNodeType::Submenu,
                         .text = objc::ns_string_to_text(send(holder, item_title_selector)).value_or("")};
      read_entries(submenu, entry.entries);
      entries.push_back(std::move(entry));
    }
    return entries;
  }

private:
  static void read_entries(id menu, std::vector<DefaultEntry>& out) {
    const auto n = send<long>(menu, number_of_items_selector);
    for (long i = 0; i < n; ++i) {
      id item = send<id, long>(menu, item_at_index_selector, i);
      if (objc::is_yes(send<Bool>(item, is_separator_selector))) {
        out.push_back({.type = MenuNodeType::Separator});
        continue;
      }
      DefaultEntry entry{.text = objc::ns_string_to_text(send(item, item_title_selector)).value_or(""),
                         .enabled = objc::is_yes(send<Bool>(item, is_enabled_selector))};
      if (id submenu = send(item, submenu_selector)) {
        entry.type = MenuNodeType::Submenu;
        read_entries(submenu, entry.entries);
      } else if (SEL action = send<SEL>(item, item_action_selector)) {
        const std::string name = sel_getName(action);
        if (name == COMMAND_ACTION) {
          entry.native_action = std::string(COMMAND_PREFIX) +
              objc::ns_string_to_text(send(item, represented_object_selector)).value_or("");
        } else {
          entry.native_action = std::string(ACTION_PREFIX) + name;
        }
      }
      out.push_back(std::move(entry));
    }
  }

  static bool shown(MenuNode& menu) { return menu.native != nullptr; }

  // A pop-up menu asked for and not open yet.
  struct Popup {
    std::weak_ptr<MenuNode> menu;
    std::string window;
    objc::Point at;  // in the web view's coordinates
  };

  // Opens the menu asked for last, and the next one when one was asked for
  // while it was open.
  void run_popups() {
    m_posted = false;
    while (m_next) {
      objc::AutoreleasePool pool;
      const Popup popup = std::move(*m_next);
      m_next.reset();
      const auto node = popup.menu.lock();
      const WindowEntry* entry = m_platform.find(popup.window);
      if (!node || node->is_closed || entry == nullptr || !entry->webview) continue;
      const Owned window = entry->window;
      const Owned view = entry->webview;
      m_tracked = Owned::retain(menu_for(*node));
      const Owned menu = m_tracked;
      track_popup(menu.get(), window.get(), view.get(), popup.at);
      m_tracked.reset();
    }
  }

  void cancel_tracking() {
    if (m_tracked && objc::responds_to(m_tracked.get(), cancel_tracking_selector)) {
      send<void>(m_tracked.get(), cancel_tracking_selector);
    }
  }

  // The NSImage of the entry's icon (nil without one): the one the menu
  // holds when the icon is the same, else a new one; kept in `icons`.
  static id icon_for(const NativeMenu& native, Icons& icons, const MenuNode& entry) {
    if (!entry.icon) return nullptr;
    auto& slot = icons[&entry];
    if (auto it = native.icons.find(&entry); it != native.icons.end() && it->second.first == entry.icon) {
      slot = it->second;
    } else {
      // At most ICON_SIZE points a side, in the image's proportions.
      const ImageData& pixels = entry.icon->data();
      const double scale = ICON_SIZE / std::max(pixels.width, pixels.height);
      slot = {entry.icon, make_ns_image(pixels, objc::Size{pixels.width * scale, pixels.height * scale})};
    }
    return slot.second.get();
  }

  // The node's NSMenu, made and filled the first time.
  id menu_for(MenuNode& menu) {
    if (!menu.native) {
      auto native = std::make_shared<NativeMenu>();
      native->menu = Owned::adopt(send<id, id>(send(menu_class.require(), alloc_selector),
                                               init_with_title_selector, ns_string(menu.text)));
      send<void, Bool>(native->menu.get(), set_autoenables_selector, objc::to_bool(false));
      menu.native = native;
      fill(menu);
    }
    return static_cast<NativeMenu*>(menu.native.get())->menu.get();
  }

  void fill(MenuNode& menu) {
    objc::AutoreleasePool pool;
    NativeMenu& native = *static_cast<NativeMenu*>(menu.native.get());
    id ns_menu = native.menu.get();
    Icons icons;
    for (long i = send<long>(ns_menu, number_of_items_selector); i > 0; --i) {
      send<void, long>(ns_menu, remove_item_at_index_selector, i - 1);
    }
    for (const auto& entry : menu.entries) {
      if (entry->type == MenuNodeType::Separator) {
        send<void, id>(ns_menu, add_item_selector, send(menu_item_class.require(), separator_item_selector));
        continue;
      }
      if (entry->type == MenuNodeType::Submenu) {
        id submenu = menu_for(*entry);
        send<void, id>(submenu, set_menu_title_selector, ns_string(entry->text));
        id holder = make_menu_item(entry->text, nullptr, std::nullopt);
        send<void, Bool>(holder, set_enabled_selector, objc::to_bool(entry->enabled));
        if (id icon = icon_for(native, icons, *entry)) send<void, id>(holder, set_image_selector, icon);
        send<void, id>(ns_menu, add_item_selector, holder);
        send<void, id, id>(ns_menu, set_submenu_selector, submenu, holder);
        objc::release(holder);
        continue;
      }
      id item = make_menu_item(entry->text, sel_registerName(ITEM_ACTION), entry->shortcut);
      send<void, id>(item, set_target_selector, m_target.get());
      send<void, id>(item, set_represented_object_selector, ns_string(item_key(*entry)));
      send<void, Bool>(item, set_enabled_selector, objc::to_bool(entry->enabled));
      if (entry->type == MenuNodeType::Check) {
        send<void, long>(item, set_state_selector, entry->checked ? STATE_ON : STATE_OFF);
      }
      if (id icon = icon_for(native, icons, *entry)) send<void, id>(item, set_image_selector, icon);
      send<void, id>(ns_menu, add_item_selector, item);
      objc::release(item);
    }
    native.icons = std::move(icons);
  }

  void restore_bar() {
    objc::AutoreleasePool pool;
    m_app_menu.reset();
    if (m_saved_bar) send<void, id>(m_platform.application(), set_main_menu_selector, m_saved_bar.get());
    m_saved_bar = Owned();
    report_main_menu(m_platform);
  }

  CocoaPlatform& m_platform;
  Owned m_target;
  std::weak_ptr<MenuNode> m_app_menu;
  Owned m_saved_bar;  // the bar the page's menu stands in for
  std::optional<Popup> m_next;
  bool m_posted = false;  // run_popups() is posted
  Owned m_tracked;        // the NSMenu open as a pop-up menu
};

}  // namespace

void choose_page_menu_entry(CocoaPlatform& platform, MenuNode& node) {
  if (node.menus == nullptr) return;
  if (node.native_action.empty()) {
    node.menus->choose(node.rid, node.owner);
    return;
  }
  if (!node.enabled) return;
  const std::string_view action = node.native_action;
  if (action.starts_with(COMMAND_PREFIX)) {
    platform.core().dispatch_menu_event(std::string(action.substr(COMMAND_PREFIX.size())));
  } else if (action.starts_with(ACTION_PREFIX)) {
    // Only the actions of the bar's standard items are sent.
    const std::string_view name = action.substr(ACTION_PREFIX.size());
    for (int kind = 0; kind <= static_cast<int>(StandardItemKind::BringAllToFront); ++kind) {
      const StandardItemInfo& info = standard_item(static_cast<StandardItemKind>(kind));
      if (info.action != name) continue;
      send<Bool, SEL, id, id>(platform.application(), send_action_selector,
                              sel_registerName(std::string(info.action).c_str()), nullptr, nullptr);
      return;
    }
  }
}

void observe_popups(std::function<void(id menu, id view, objc::Point at)> observer) {
  popup_observer() = std::move(observer);
}

void install_menus(CocoaPlatform& platform) {
  install_page_menus(platform.core(), std::make_shared<CocoaMenuBackend>(platform));
}

}  // namespace quilby::shell::cocoa
