// Tray icons on macOS: status items in the menu bar.
//
// Each icon is an NSStatusItem of the system status bar, of variable length,
// kept (the bar does not keep its items: one nothing holds disappears) and
// taken out of the bar with -removeStatusItem: when the icon goes, which
// close_tray_icons() makes happen for every icon at exit. The picture, title
// and tooltip go to the item's button (macOS 10.10); where an item has no
// button, to the item itself, as the older API has them. A hidden icon is
// -setVisible:NO (10.12), or of length 0 where that is missing.
//
// Clicks: the button sends the icon's action on a left, right and other
// mouse-up; which button it was comes from the application's current event,
// the place from +[NSEvent mouseLocation], counted from the top-left corner
// of the first screen as every position of the shell is. The page gets
// TRAY_EVENT as on Linux ("other" buttons are "middle").
//
// The icon's menu is an NSMenu made from the page's menu, built again
// whenever the icon's menu is set and each time AppKit is about to show it
// (menuNeedsUpdate:), so it follows what the page changed meanwhile. With
// show_menu_on_left_click (the default) it is the item's menu: AppKit shows
// it on any click and sends no action, as a Linux panel does with a menu
// item. Without, a left click is only reported, and a right click is
// reported and then shows the menu. Choosing an entry hands it to
// TrayIcon::menu_entry, then PageMenus::choose, which sends the page its
// event; entries of the default menu run what the application's bar runs.
//
// A template picture (-[NSImage setTemplate:]) is one macOS tints for the
// menu bar's appearance; where NSImage lacks it the flag is kept and
// changes nothing. There are no picture files on macOS: tray.set_temp_dir_path
// is accepted and changes nothing.
//
// On GNUstep the system status bar makes no items under X; there the
// stand-in bar of stand_ins/status_bar_stand_ins.hpp takes the items.

#include "objc/foundation.hpp"
#include "shell/cocoa/operations.hpp"
#include "shell/page_menus.hpp"
#include "shell/tray_icons.hpp"

#if !defined(__APPLE__)
#include "shell/cocoa/stand_ins/status_bar_stand_ins.hpp"
#endif

#include <charconv>
#include <cmath>
#include <memory>
#include <string>

namespace quilby::shell::cocoa {
namespace {

using objc::Bool;
using objc::Owned;
using objc::send;

constinit objc::ClassRef status_bar_class{"NSStatusBar"};
constinit objc::ClassRef event_class{"NSEvent"};
constinit objc::ClassRef screen_class{"NSScreen"};
constinit objc::ClassRef menu_class{"NSMenu"};
constinit objc::ClassRef menu_item_class{"NSMenuItem"};

constinit objc::Selector alloc_selector{"alloc"};
constinit objc::Selector system_status_bar_selector{"systemStatusBar"};
constinit objc::Selector status_item_with_length_selector{"statusItemWithLength:"};
constinit objc::Selector remove_status_item_selector{"removeStatusItem:"};
constinit objc::Selector button_selector{"button"};
constinit objc::Selector set_visible_selector{"setVisible:"};
constinit objc::Selector set_length_selector{"setLength:"};
constinit objc::Selector set_item_menu_selector{"setMenu:"};
constinit objc::Selector pop_up_menu_selector{"popUpStatusItemMenu:"};
constinit objc::Selector perform_click_selector{"performClick:"};
constinit objc::Selector set_image_selector{"setImage:"};
constinit objc::Selector set_title_selector{"setTitle:"};
constinit objc::Selector set_tool_tip_selector{"setToolTip:"};
constinit objc::Selector set_target_selector{"setTarget:"};
constinit objc::Selector set_action_selector{"setAction:"};
constinit objc::Selector send_action_on_selector{"sendActionOn:"};
constinit objc::Selector set_template_selector{"setTemplate:"};
constinit objc::Selector current_event_selector{"currentEvent"};
constinit objc::Selector event_type_selector{"type"};
constinit objc::Selector mouse_location_selector{"mouseLocation"};
constinit objc::Selector screens_selector{"screens"};
constinit objc::Selector count_selector{"count"};
constinit objc::Selector object_at_index_selector{"objectAtIndex:"};
constinit objc::Selector frame_selector{"frame"};
// The icon's menu.
constinit objc::Selector init_with_title_selector{"initWithTitle:"};
constinit objc::Selector init_item_selector{"initWithTitle:action:keyEquivalent:"};
constinit objc::Selector separator_item_selector{"separatorItem"};
constinit objc::Selector add_item_selector{"addItem:"};
constinit objc::Selector number_of_items_selector{"numberOfItems"};
constinit objc::Selector remove_item_at_index_selector{"removeItemAtIndex:"};
constinit objc::Selector set_submenu_selector{"setSubmenu:forItem:"};
constinit objc::Selector set_enabled_selector{"setEnabled:"};
constinit objc::Selector set_state_selector{"setState:"};
constinit objc::Selector set_represented_object_selector{"setRepresentedObject:"};
constinit objc::Selector represented_object_selector{"representedObject"};
constinit objc::Selector set_autoenables_selector{"setAutoenablesItems:"};
constinit objc::Selector set_menu_delegate_selector{"setDelegate:"};

constexpr char CLICK_ACTION[] = "quilbyTrayClick:";
constexpr char ENTRY_ACTION[] = "quilbyTrayEntry:";
constexpr double VARIABLE_LENGTH = -1;  // NSVariableStatusItemLength
// The picture's height in the menu bar, in points (the bar is 22 high).
constexpr double PICTURE_HEIGHT = 18;
// NSEventType of the mouse buttons' downs and ups.
constexpr unsigned long RIGHT_MOUSE_DOWN = 3, RIGHT_MOUSE_UP = 4;
constexpr unsigned long OTHER_MOUSE_DOWN = 25, OTHER_MOUSE_UP = 26;
// NSEventMask of the three mouse-ups.
constexpr unsigned long long CLICK_MASK = (1ull << 2) | (1ull << RIGHT_MOUSE_UP) | (1ull << OTHER_MOUSE_UP);
constexpr long STATE_ON = 1, STATE_OFF = 0;

class CocoaTrayIcon;

struct TargetState {
  CocoaTrayIcon* icon = nullptr;  // cleared when the icon leaves the bar
};

void on_click(id self, SEL, id sender);
void on_entry(id self, SEL, id sender);
void menu_needs_update(id self, SEL, id menu);

// The icon's target: the button's action, the menu entries' action, and
// the delegate of the icon's menu.
Class target_class() {
  static const Class cls = objc::define_class(
      "QuilbyCocoaTrayTarget", objc::ns_object_class(),
      {objc::method<&on_click>(CLICK_ACTION), objc::method<&on_entry>(ENTRY_ACTION),
       objc::method<&menu_needs_update>("menuNeedsUpdate:")},
      objc::WITH_STATE);
  return cls;
}

// The y axis turned over against the first screen, whose bottom-left
// corner is AppKit's origin.
double flip_height() {
  id screens = send(screen_class.require(), screens_selector);
  if (send<unsigned long>(screens, count_selector) == 0) return 0;
  return send<objc::Rect>(send<id, unsigned long>(screens, object_at_index_selector, 0), frame_selector)
      .size.height;
}

class CocoaTrayIcon final : public TrayIcon {
  // The object type, over TrayIcon::id (the icon's name) in this class.
  using id = ::id;

public:
  CocoaTrayIcon(CocoaPlatform& platform, std::string name, std::string page)
      : TrayIcon(platform.core(), std::move(name), std::move(page)), m_platform(platform) {}
  ~CocoaTrayIcon() override { hide(); }

  Result<> show() override {
    objc::AutoreleasePool pool;
    id bar = send(status_bar_class.require(), system_status_bar_selector);
    id item = send<id, double>(bar, status_item_with_length_selector, VARIABLE_LENGTH);
#if !defined(__APPLE__)
    // GNUstep's bar makes no items under X.
    if (item == nullptr) {
      bar = stand_in_status_bar();
      item = send<id, double>(bar, status_item_with_length_selector, VARIABLE_LENGTH);
    }
#endif
    if (item == nullptr) return make_error("The menu bar has no room for a status item");
    m_bar = Owned::retain(bar);
    m_item = Owned::retain(item);
    m_button = objc::responds_to(item, button_selector) ? Owned::retain(send(item, button_selector)) : Owned();
    m_target = objc::make_object<TargetState>(target_class(), TargetState{this});
    id face = this->face();
    send<void, id>(face, set_target_selector, m_target.get());
    send<void, SEL>(face, set_action_selector, sel_registerName(CLICK_ACTION));
    (void)send<long, unsigned long long>(face, send_action_on_selector, CLICK_MASK);
    apply_picture();
    apply_title();
    apply_tooltip();
    apply_menu();
    apply_visible();
    return {};
  }

  Result<> set_picture(std::shared_ptr<const ImageData> picture) override {
    objc::AutoreleasePool pool;
    Owned image;
    if (picture) {
      const double width = std::max(1.0, std::round(PICTURE_HEIGHT * picture->width / picture->height));
      image = make_ns_image(*picture, objc::Size{width, PICTURE_HEIGHT});
      if (!image) return make_error("The picture cannot be shown in the menu bar");
    }
    m_image = std::move(image);
    apply_picture();
    return {};
  }

  void changed(TrayChange change) override {
    if (!m_item) return;
    objc::AutoreleasePool pool;
    switch (change) {
      case TrayChange::title: return apply_title();
      case TrayChange::tooltip: return apply_tooltip();
      case TrayChange::visible: return apply_visible();
      case TrayChange::as_template: return apply_picture();
      case TrayChange::menu:
      case TrayChange::menu_on_left_click: return apply_menu();
    }
  }

  void hide() override {
    if (!m_item) return;
    objc::AutoreleasePool pool;
    if (auto* state = objc::state_of<TargetState>(m_target.get())) state->icon = nullptr;
    send<void, id>(face(), set_target_selector, nullptr);
    send<void, id>(m_item.get(), set_item_menu_selector, nullptr);
    send<void, id>(m_bar.get(), remove_status_item_selector, m_item.get());
    if (m_menu) send<void, id>(m_menu.get(), set_menu_delegate_selector, nullptr);
    m_menu = Owned();
    m_button = Owned();
    m_item = Owned();
    m_bar = Owned();
    // The target may be sending this very click: it goes on a later turn.
    (void)m_platform.post([target = std::move(m_target)] {});
  }

  // The button sent the action: a click the menu did not take.
  void click() {
    objc::AutoreleasePool pool;
    id event = send(m_platform.application(), current_event_selector);
    const auto type = event ? send<unsigned long>(event, event_type_selector) : 0;
    const char* button = type == RIGHT_MOUSE_DOWN || type == RIGHT_MOUSE_UP ? "right"
                         : type == OTHER_MOUSE_DOWN || type == OTHER_MOUSE_UP ? "middle"
                                                                              : "left";
    const objc::Point at = send<objc::Point>(event_class.require(), mouse_location_selector);
    const auto x = static_cast<int>(std::lround(at.x));
    const auto y = static_cast<int>(std::lround(flip_height() - at.y));
    const bool show_menu = std::string_view(button) == "right" && menu && !menu->is_closed;
    clicked(button, x, y);
    // The page's handler runs later; the icon is still here.
    if (show_menu && m_item) pop_up_menu();
  }

  // An entry of the icon's menu was chosen: its key is its handle.
  void choose(std::uint64_t handle) {
    if (auto node = handle != 0 ? menu_entry(handle) : nullptr) choose_page_menu_entry(m_platform, *node);
  }

  // AppKit is about to show the menu: it shows the page's menu as it is now.
  void refresh_menu(id ns_menu) {
    if (ns_menu != m_menu.get()) return;
    if (auto root = menu_entry(0)) return fill(ns_menu, *root);
    // The page's menu went meanwhile: nothing to choose from.
    for (long i = send<long>(ns_menu, number_of_items_selector); i > 0; --i) {
      send<void, long>(ns_menu, remove_item_at_index_selector, i - 1);
    }
  }

private:
  // What takes the picture, title, tooltip and action: the button, or the
  // item itself where it has none.
  id face() const { return m_button ? m_button.get() : m_item.get(); }

  void apply_picture() {
    if (!m_item) return;
    if (m_image && objc::responds_to(m_image.get(), set_template_selector)) {
      send<void, Bool>(m_image.get(), set_template_selector, objc::to_bool(as_template));
    }
    send<void, id>(face(), set_image_selector, m_image.get());
  }
  void apply_title() {
    if (m_item) send<void, id>(face(), set_title_selector, ns_string(title));
  }
  void apply_tooltip() {
    if (m_item) send<void, id>(face(), set_tool_tip_selector, tooltip.empty() ? nullptr : ns_string(tooltip));
  }
  void apply_visible() {
    if (!m_item) return;
    if (objc::responds_to(m_item.get(), set_visible_selector)) {
      send<void, Bool>(m_item.get(), set_visible_selector, objc::to_bool(visible));
    } else {
      send<void, double>(m_item.get(), set_length_selector, visible ? VARIABLE_LENGTH : 0.0);
    }
  }

  // Makes (or drops) the NSMenu of the page's menu, and gives it to the item
  // when AppKit is to show it on every click.
  void apply_menu() {
    if (!m_item) return;
    auto root = menu_entry(0);
    if (!root) {
      send<void, id>(m_item.get(), set_item_menu_selector, nullptr);
      if (m_menu) send<void, id>(m_menu.get(), set_menu_delegate_selector, nullptr);
      m_menu = Owned();
      return;
    }
    if (!m_menu) {
      m_menu = Owned::adopt(
          send<id, id>(send(menu_class.require(), alloc_selector), init_with_title_selector, ns_string("")));
      send<void, Bool>(m_menu.get(), set_autoenables_selector, objc::to_bool(false));
      send<void, id>(m_menu.get(), set_menu_delegate_selector, m_target.get());
    }
    fill(m_menu.get(), *root);
    send<void, id>(m_item.get(), set_item_menu_selector, menu_on_left_click ? m_menu.get() : nullptr);
  }

  // Shows the menu after a right click, where the item has no menu of its
  // own: given to the item for this one click, or popped up by the item.
  void pop_up_menu() {
    apply_menu();
    if (!m_menu) return;
    if (m_button) {
      send<void, id>(m_item.get(), set_item_menu_selector, m_menu.get());
      send<void, id>(m_button.get(), perform_click_selector, nullptr);
      if (m_item) send<void, id>(m_item.get(), set_item_menu_selector, nullptr);
    } else {
      send<void, id>(m_item.get(), pop_up_menu_selector, m_menu.get());
    }
  }

  // Fills `ns_menu` with the entries of `node`.
  void fill(id ns_menu, const MenuNode& node) {
    objc::AutoreleasePool pool;
    for (long i = send<long>(ns_menu, number_of_items_selector); i > 0; --i) {
      send<void, long>(ns_menu, remove_item_at_index_selector, i - 1);
    }
    for (const auto& entry : node.entries) {
      if (entry->type == MenuNodeType::Separator) {
        send<void, id>(ns_menu, add_item_selector, send(menu_item_class.require(), separator_item_selector));
        continue;
      }
      const bool submenu = entry->type == MenuNodeType::Submenu;
      id item = send<id, id, SEL, id>(send(menu_item_class.require(), alloc_selector), init_item_selector,
                                       ns_string(entry->text),
                                       submenu ? nullptr : sel_registerName(ENTRY_ACTION), ns_string(""));
      send<void, Bool>(item, set_enabled_selector, objc::to_bool(entry->enabled));
      if (submenu) {
        Owned sub = Owned::adopt(send<id, id>(send(menu_class.require(), alloc_selector), init_with_title_selector,
                                              ns_string(entry->text)));
        send<void, Bool>(sub.get(), set_autoenables_selector, objc::to_bool(false));
        fill(sub.get(), *entry);
        send<void, id>(ns_menu, add_item_selector, item);
        send<void, id, id>(ns_menu, set_submenu_selector, sub.get(), item);
      } else {
        send<void, id>(item, set_target_selector, m_target.get());
        send<void, id>(item, set_represented_object_selector, ns_string(std::to_string(entry->rid)));
        if (entry->type == MenuNodeType::Check) {
          send<void, long>(item, set_state_selector, entry->checked ? STATE_ON : STATE_OFF);
        }
        send<void, id>(ns_menu, add_item_selector, item);
      }
      objc::release(item);
    }
  }

  CocoaPlatform& m_platform;
  Owned m_bar;     // NSStatusBar
  Owned m_item;    // NSStatusItem, kept: the bar does not keep it
  Owned m_button;  // its NSStatusBarButton; nil where items have none
  Owned m_target;  // QuilbyCocoaTrayTarget
  Owned m_image;   // NSImage of the picture
  Owned m_menu;    // NSMenu of the page's menu
};

CocoaTrayIcon* icon_of(id self) {
  const TargetState* state = objc::state_of<TargetState>(self);
  return state ? state->icon : nullptr;
}

void on_click(id self, SEL, id) {
  if (CocoaTrayIcon* icon = icon_of(self)) icon->click();
}

void on_entry(id self, SEL, id sender) {
  CocoaTrayIcon* icon = icon_of(self);
  if (icon == nullptr) return;
  const auto key = objc::ns_string_to_text(send(sender, represented_object_selector));
  std::uint64_t handle = 0;
  if (!key || std::from_chars(key->data(), key->data() + key->size(), handle).ec != std::errc{}) return;
  icon->choose(handle);
}

void menu_needs_update(id self, SEL, id menu) {
  if (CocoaTrayIcon* icon = icon_of(self)) icon->refresh_menu(menu);
}

class CocoaTrayBackend final : public TrayBackend {
public:
  explicit CocoaTrayBackend(CocoaPlatform& platform) : m_platform(platform) {}
  std::shared_ptr<TrayIcon> make_icon(AppCore&, std::string id, std::string owner) override {
    return std::make_shared<CocoaTrayIcon>(m_platform, std::move(id), std::move(owner));
  }

private:
  CocoaPlatform& m_platform;
};

}  // namespace

void install_tray_ops(CocoaPlatform& platform) {
  install_tray_icons(platform.core(), std::make_shared<CocoaTrayBackend>(platform));
}

}  // namespace quilby::shell::cocoa
