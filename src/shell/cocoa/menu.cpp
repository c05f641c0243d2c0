// The menu layer on AppKit: the bar becomes the application's main menu, a
// tree of NSMenus; its first submenu is the application menu whatever its
// title.
//
// Command items all have one target, an object of the shell's own class,
// whose action hands the item's identifier (the item's represented object)
// to AppCore::dispatch_menu_event(), as the GTK backend's shared action does.
// Only the identifiers of the enabled command items of the bar installed last
// are handed on. Standard items send their kind's action message to the
// responder chain (nil target): terminate:, performClose:, copy: ... About
// goes to the shell's target, which shows the standard panel with the bar's
// name and version.
//
// Key equivalents: Command is the menu modifier (GNUstep maps it to Alt). A
// letter is given in lower case, with Shift in the mask when the shortcut has
// it, so that no key equivalent depends on the keyboard's layout for its case.

#include "objc/foundation.hpp"
#include "shell/cocoa/cocoa_platform.hpp"
#include "shell/cocoa/test_seams.hpp"
#include "shell/menu.hpp"

#include <array>
#include <cctype>
#include <set>
#include <string>
#include <variant>

namespace quilby::shell::cocoa {

namespace {

using objc::Bool;
using objc::Owned;
using objc::send;

constinit objc::ClassRef menu_class{"NSMenu"};
constinit objc::ClassRef menu_item_class{"NSMenuItem"};

constinit objc::Selector alloc_selector{"alloc"};
constinit objc::Selector init_with_title_selector{"initWithTitle:"};
constinit objc::Selector init_item_selector{"initWithTitle:action:keyEquivalent:"};
constinit objc::Selector separator_item_selector{"separatorItem"};
constinit objc::Selector add_item_selector{"addItem:"};
constinit objc::Selector set_submenu_selector{"setSubmenu:forItem:"};
constinit objc::Selector set_target_selector{"setTarget:"};
constinit objc::Selector set_modifier_mask_selector{"setKeyEquivalentModifierMask:"};
constinit objc::Selector set_enabled_selector{"setEnabled:"};
constinit objc::Selector set_represented_object_selector{"setRepresentedObject:"};
constinit objc::Selector represented_object_selector{"representedObject"};
constinit objc::Selector set_autoenables_selector{"setAutoenablesItems:"};
constinit objc::Selector set_main_menu_selector{"setMainMenu:"};
constinit objc::Selector main_menu_selector{"mainMenu"};
constinit objc::Selector set_services_menu_selector{"setServicesMenu:"};
constinit objc::Selector set_windows_menu_selector{"setWindowsMenu:"};
constinit objc::Selector about_panel_selector{"orderFrontStandardAboutPanelWithOptions:"};

constexpr char COMMAND_ACTION[] = "quilbyMenuCommand:";
constexpr char ABOUT_ACTION[] = "quilbyAbout:";

std::function<void(id)>& main_menu_observer() {
  static std::function<void(id)> observer;
  return observer;
}

// What the target keeps: the platform, and what the installed bar allows.
struct TargetState {
  CocoaPlatform* platform = nullptr;
  std::set<std::string, std::less<>> command_ids;
  AboutDetails about;
};

void on_command(id self, SEL, id sender) {
  TargetState* state = objc::state_of<TargetState>(self);
  if (state == nullptr || state->platform == nullptr) return;
  const auto command = objc::ns_string_to_text(send(sender, represented_object_selector));
  if (!command || !state->command_ids.contains(*command)) return;
  state->platform->core().dispatch_menu_event(*command);
}

void on_about(id self, SEL, id) {
  TargetState* state = objc::state_of<TargetState>(self);
  if (state == nullptr || state->platform == nullptr) return;
  objc::AutoreleasePool pool;
  const std::array<id, 2> keys{ns_string("ApplicationName"), ns_string("ApplicationVersion")};
  const std::array<id, 2> values{ns_string(state->about.application_name),
                                 ns_string(state->about.application_version)};
  send<void, id>(state->platform->application(), about_panel_selector,
                 objc::make_dictionary(keys, values));
}

Class target_class() {
  static const Class cls = objc::define_class(
      "QuilbyCocoaMenuTarget", objc::ns_object_class(),
      {objc::method<&on_command>(COMMAND_ACTION), objc::method<&on_about>(ABOUT_ACTION)},
      objc::WITH_STATE);
  return cls;
}

// The key equivalent's text and modifier mask.
struct KeyEquivalent {
  std::string key;
  unsigned long mask = 0;
};

KeyEquivalent key_equivalent(const KeyCombo& combo) {
  KeyEquivalent out;
  out.key = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(combo.key))));
  if (combo.command) out.mask |= MODIFIER_COMMAND;
  if (combo.option) out.mask |= MODIFIER_OPTION;
  if (combo.control) out.mask |= MODIFIER_CONTROL;
  if (combo.shift) out.mask |= MODIFIER_SHIFT;
  return out;
}

// A new menu (+1) that takes the enabled state its items are given.
id make_menu(std::string_view title) {
  id menu = send<id, id>(send(menu_class.require(), alloc_selector), init_with_title_selector,
                         ns_string(title));
  send<void, Bool>(menu, set_autoenables_selector, objc::to_bool(false));
  return menu;
}

void add_owned_item(id menu, id item) {
  send<void, id>(menu, add_item_selector, item);  // the menu keeps it
  objc::release(item);
}

}  // namespace

id make_menu_item(std::string_view title, SEL action, const std::optional<KeyCombo>& shortcut) {
  const KeyEquivalent key = shortcut ? key_equivalent(*shortcut) : KeyEquivalent{};
  id item = send<id, id, SEL, id>(send(menu_item_class.require(), alloc_selector),
                                   init_item_selector, ns_string(title), action,
                                   ns_string(key.key));
  if (shortcut) send<void, unsigned long>(item, set_modifier_mask_selector, key.mask);
  return item;
}

Result<> menu_install(CocoaPlatform& platform, const MenuBar& bar) {
  if (auto valid = validate(bar); !valid) return valid;
  objc::AutoreleasePool pool;

  // One target for the application's life; its state follows the bar.
  static const Owned target = objc::make_object<TargetState>(target_class(), TargetState{});
  TargetState state{&platform, {}, {}};
  const std::string& app_name = platform.core().context().settings.product_name;
  id bar_menu = make_menu("");
  id services_menu = nullptr;
  id windows_menu = nullptr;
  std::vector<Owned> submenus;

  for (const Submenu& submenu : bar.menus) {
    id menu = make_menu(submenu.title);
    for (const MenuEntry& entry : submenu.entries) {
      if (std::holds_alternative<Separator>(entry)) {
        send<void, id>(menu, add_item_selector, send(menu_item_class.require(), separator_item_selector));
        continue;
      }
      if (const auto* command = std::get_if<CommandItem>(&entry)) {
        const bool enabled = submenu.enabled && command->enabled;
        id item = make_menu_item(command->title, sel_registerName(COMMAND_ACTION),
                            parse_shortcut(command->shortcut));
        send<void, id>(item, set_represented_object_selector, ns_string(command->id));
        send<void, Bool>(item, set_enabled_selector, objc::to_bool(enabled));
        if (enabled) state.command_ids.insert(command->id);
        send<void, id>(item, set_target_selector, target.get());
        add_owned_item(menu, item);
        continue;
      }
      const auto& standard = std::get<StandardItem>(entry);
      const StandardItemInfo& info = standard_item(standard.kind);
      const std::string title = standard_item_title(standard.kind, app_name);
      if (standard.kind == StandardItemKind::Services) {
        id item = make_menu_item(title, nullptr, std::nullopt);
        services_menu = make_menu(title);
        send<void, id, id>(menu, set_submenu_selector, services_menu, item);
        add_owned_item(menu, item);
        continue;
      }
      const bool about = standard.kind == StandardItemKind::About;
      if (about && standard.about) state.about = *standard.about;
      id item = make_menu_item(title, sel_registerName(about ? ABOUT_ACTION : std::string(info.action).c_str()),
                          info.shortcut);
      send<void, Bool>(item, set_enabled_selector, objc::to_bool(submenu.enabled));
      if (about) send<void, id>(item, set_target_selector, target.get());
      add_owned_item(menu, item);
    }
    id holder = make_menu_item(submenu.title, nullptr, std::nullopt);
    send<void, Bool>(holder, set_enabled_selector, objc::to_bool(submenu.enabled));
    send<void, id>(bar_menu, add_item_selector, holder);
    send<void, id, id>(bar_menu, set_submenu_selector, menu, holder);
    objc::release(holder);
    if (submenu.title == "Window") windows_menu = menu;
    submenus.push_back(Owned::adopt(menu));
  }

  *objc::state_of<TargetState>(target.get()) = std::move(state);

  id app = platform.application();
  send<void, id>(app, set_main_menu_selector, bar_menu);
  objc::release(bar_menu);
  if (services_menu != nullptr) {
    send<void, id>(app, set_services_menu_selector, services_menu);
    objc::release(services_menu);
  }
  if (windows_menu != nullptr) send<void, id>(app, set_windows_menu_selector, windows_menu);
  if (main_menu_observer()) main_menu_observer()(send(app, main_menu_selector));
  return {};
}

void report_main_menu(CocoaPlatform& platform) {
  if (main_menu_observer()) main_menu_observer()(send(platform.application(), main_menu_selector));
}

void observe_main_menu(std::function<void(id menu)> observer) {
  main_menu_observer() = std::move(observer);
}

}  // namespace quilby::shell::cocoa
