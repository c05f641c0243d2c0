// The menu layer on GTK 4: the bar becomes the application's GMenuModel menu
// bar, which every window shows above its web view.
//
// Command items all share one parameterised action, app.menu-command, whose
// string target is the item's identifier; activating it hands the identifier to
// AppCore::dispatch_menu_event(). Disabled command items point at the disabled
// action app.menu-command-disabled instead.
//
// The application's actions are also on the user's session bus, where any
// other program of the user can activate them with any target. So
// app.menu-command hands on only the identifiers of the enabled command items
// of the bar installed last; any other text (a "go:" to a script address or to
// another site, an item of a bar replaced since, a disabled item) is dropped.
//
// Each standard item kind has an action of its own (app.menu-<kind>) that does
// the nearest Linux equivalent of the kind's action. Command maps to Ctrl and
// Option to Alt (gtk/accelerators.hpp); Control-Command has no Linux form, so
// Toggle Full Screen uses F11.
//
// Shortcuts are registered with gtk_application_set_accels_for_action, which
// makes them fire before the web view sees the key. The editing items (Undo,
// Redo, Cut, Copy, Paste, Select All) are the exception: their keys stay the
// web view's own, so text fields in the page keep their native behaviour, and
// the menu only shows the shortcut (the "accel" item attribute binds nothing).
// Undo and Redo, which the engine has no keys for, are bound after the page
// and the engine have passed on the key (add_editing_fallback).

#include "shell/gtk/accelerators.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "shell/menu.hpp"

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quilby::shell::gtk {

namespace {

constexpr const char* COMMAND_ACTION = "menu-command";
constexpr const char* DISABLED_COMMAND_ACTION = "menu-command-disabled";
constexpr const char* STATE_KEY = "quilby-menu-state";

constexpr std::array ALL_STANDARD_KINDS{
    StandardItemKind::About,       StandardItemKind::Services,  StandardItemKind::Hide,
    StandardItemKind::HideOthers,  StandardItemKind::ShowAll,   StandardItemKind::Quit,
    StandardItemKind::CloseWindow, StandardItemKind::Undo,      StandardItemKind::Redo,
    StandardItemKind::Cut,         StandardItemKind::Copy,      StandardItemKind::Paste,
    StandardItemKind::SelectAll,   StandardItemKind::ToggleFullScreen, StandardItemKind::Minimize,
    StandardItemKind::Zoom,        StandardItemKind::BringAllToFront,
};

// What the menu layer keeps per application, attached to the GtkApplication.
struct MenuState {
  GtkPlatform* platform = nullptr;
  AboutDetails about;
  GtkWidget* about_dialog = nullptr;  // weak: cleared when the dialog goes
  // Detailed action names that received accelerators from the installed bar.
  std::vector<std::string> accel_actions;
  // The identifiers app.menu-command hands on: the enabled command items of
  // the installed bar.
  std::set<std::string, std::less<>> command_ids;

  ~MenuState() {
    if (about_dialog != nullptr) {
      g_object_remove_weak_pointer(G_OBJECT(about_dialog), reinterpret_cast<gpointer*>(&about_dialog));
    }
  }
};

MenuState* state_of(GtkApplication* app) {
  return static_cast<MenuState*>(g_object_get_data(G_OBJECT(app), STATE_KEY));
}

std::string standard_action_name(StandardItemKind kind) { return "menu-" + std::string(kind_name(kind)); }

bool is_editing_kind(StandardItemKind kind) {
  switch (kind) {
    case StandardItemKind::Undo:
    case StandardItemKind::Redo:
    case StandardItemKind::Cut:
    case StandardItemKind::Copy:
    case StandardItemKind::Paste:
    case StandardItemKind::SelectAll:
      return true;
    default:
      return false;
  }
}

// The accelerator of a combination; nullopt where it has none on Linux
// (Control together with Command).
std::optional<std::string> accelerator_for(const KeyCombo& combo) {
  auto accel = gtk_accelerator(combo);
  return accel ? std::optional<std::string>(*std::move(accel)) : std::nullopt;
}

std::optional<std::string> standard_accelerator(StandardItemKind kind) {
  if (kind == StandardItemKind::ToggleFullScreen) return std::string("F11");
  const auto& shortcut = standard_item(kind).shortcut;
  if (!shortcut) return std::nullopt;
  return accelerator_for(*shortcut);
}

void set_accel(MenuState& state, GtkApplication* app, const std::string& detailed_action,
               const std::string& accel) {
  const char* accels[] = {accel.c_str(), nullptr};
  gtk_application_set_accels_for_action(app, detailed_action.c_str(), accels);
  state.accel_actions.push_back(detailed_action);
}

void clear_accels(MenuState& state, GtkApplication* app) {
  const char* none[] = {nullptr};
  for (const std::string& name : state.accel_actions) {
    gtk_application_set_accels_for_action(app, name.c_str(), none);
  }
  state.accel_actions.clear();
}

// -- Actions -----------------------------------------------------------------

GtkWindow* active_window(MenuState& state) {
  return gtk_application_get_active_window(state.platform->application());
}

std::vector<GtkWindow*> application_windows(MenuState& state) {
  std::vector<GtkWindow*> windows;
  for (GList* it = gtk_application_get_windows(state.platform->application()); it != nullptr; it = it->next) {
    windows.push_back(GTK_WINDOW(it->data));
  }
  return windows;
}

// The web view that an editing command acts on: the one holding the focus of
// the active window; failing that, the web view of the active window (the
// focus may sit in the menu's own popover while it closes).
WebKitWebView* editing_target(MenuState& state, GtkWidget*& other_focus) {
  other_focus = nullptr;
  GtkWindow* window = active_window(state);
  if (window == nullptr) return nullptr;
  GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
  for (GtkWidget* widget = focus; widget != nullptr; widget = gtk_widget_get_parent(widget)) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  }
  other_focus = focus;
  for (const auto& [label, entry] : state.platform->windows()) {
    if (entry.window == window) return entry.webview;
  }
  return nullptr;
}

void run_editing_command(MenuState& state, const char* webkit_command, const char* widget_action) {
  GtkWidget* other_focus = nullptr;
  WebKitWebView* view = editing_target(state, other_focus);
  // A focused GTK text widget outside any web view does its own editing.
  if (other_focus != nullptr && gtk_widget_activate_action(other_focus, widget_action, nullptr)) return;
  if (view != nullptr) webkit_web_view_execute_editing_command(view, webkit_command);
}

void show_about(MenuState& state) {
  if (state.about_dialog != nullptr) {
    gtk_window_present(GTK_WINDOW(state.about_dialog));
    return;
  }
  GtkWidget* dialog = gtk_about_dialog_new();
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), state.about.application_name.c_str());
  gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), state.about.application_version.c_str());
  if (GtkWindow* parent = active_window(state)) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  }
  state.about_dialog = dialog;
  g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&state.about_dialog));
  gtk_window_present(GTK_WINDOW(dialog));
}

void toggle_full_screen(GtkWindow* window) {
  if (gtk_window_is_fullscreen(window)) {
    gtk_window_unfullscreen(window);
  } else {
    gtk_window_fullscreen(window);
  }
}

void toggle_maximized(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

void run_standard(MenuState& state, StandardItemKind kind) {
  GtkWindow* window = active_window(state);
  switch (kind) {
    case StandardItemKind::About:
      show_about(state);
      break;
    case StandardItemKind::Services:
    case StandardItemKind::HideOthers:
      // Services is a submenu, and there are no other applications to hide.
      break;
    case StandardItemKind::Hide:
      // The application's windows go to the taskbar, where the user gets
      // them back.
      for (GtkWindow* w : application_windows(state)) gtk_window_minimize(w);
      break;
    case StandardItemKind::ShowAll:
      for (GtkWindow* w : application_windows(state)) gtk_window_unminimize(w);
      break;
    case StandardItemKind::Quit:
      state.platform->quit(0);
      break;
    case StandardItemKind::CloseWindow:
      if (window != nullptr) gtk_window_close(window);
      break;
    case StandardItemKind::Undo:
      run_editing_command(state, WEBKIT_EDITING_COMMAND_UNDO, "text.undo");
      break;
    case StandardItemKind::Redo:
      run_editing_command(state, WEBKIT_EDITING_COMMAND_REDO, "text.redo");
      break;
    case StandardItemKind::Cut:
      run_editing_command(state, WEBKIT_EDITING_COMMAND_CUT, "clipboard.cut");
      break;
    case StandardItemKind::Copy:
      run_editing_command(state, WEBKIT_EDITING_COMMAND_COPY, "clipboard.copy");
      break;
    case StandardItemKind::Paste:
      run_editing_command(state, WEBKIT_EDITING_COMMAND_PASTE, "clipboard.paste");
      break;
    case StandardItemKind::SelectAll:
      run_editing_command(state, WEBKIT_EDITING_COMMAND_SELECT_ALL, "selection.select-all");
      break;
    case StandardItemKind::ToggleFullScreen:
      if (window != nullptr) toggle_full_screen(window);
      break;
    case StandardItemKind::Minimize:
      if (window != nullptr) gtk_window_minimize(window);
      break;
    case StandardItemKind::Zoom:
      if (window != nullptr) toggle_maximized(window);
      break;
    case StandardItemKind::BringAllToFront: {
      // The active window is presented last so that it keeps the focus.
      for (GtkWindow* w : application_windows(state)) {
        if (w != window) gtk_window_present(w);
      }
      if (window != nullptr) gtk_window_present(window);
      break;
    }
  }
}

struct StandardActionData {
  GtkApplication* app;
  StandardItemKind kind;
};

void on_standard_activate(GSimpleAction*, GVariant*, gpointer data) {
  const auto* action = static_cast<const StandardActionData*>(data);
  if (MenuState* state = state_of(action->app)) run_standard(*state, action->kind);
}

void on_command_activate(GSimpleAction*, GVariant* parameter, gpointer data) {
  auto* platform = static_cast<GtkPlatform*>(data);
  if (parameter == nullptr || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)) return;
  const MenuState* state = state_of(platform->application());
  const std::string_view id = g_variant_get_string(parameter, nullptr);
  if (state == nullptr || !state->command_ids.contains(id)) return;
  platform->core().dispatch_menu_event(std::string(id));
}

void add_actions(GtkPlatform& platform) {
  GtkApplication* app = platform.application();
  GActionMap* map = G_ACTION_MAP(app);

  GObjectPtr<GSimpleAction> command(g_simple_action_new(COMMAND_ACTION, G_VARIANT_TYPE_STRING));
  g_signal_connect(command.get(), "activate", G_CALLBACK(on_command_activate), &platform);
  g_action_map_add_action(map, G_ACTION(command.get()));

  GObjectPtr<GSimpleAction> disabled(g_simple_action_new(DISABLED_COMMAND_ACTION, G_VARIANT_TYPE_STRING));
  g_simple_action_set_enabled(disabled.get(), FALSE);
  g_action_map_add_action(map, G_ACTION(disabled.get()));

  for (StandardItemKind kind : ALL_STANDARD_KINDS) {
    if (kind == StandardItemKind::Services) continue;
    const std::string name = standard_action_name(kind);
    GObjectPtr<GSimpleAction> action(g_simple_action_new(name.c_str(), nullptr));
    g_signal_connect_data(action.get(), "activate", G_CALLBACK(on_standard_activate),
                          new StandardActionData{app, kind},
                          [](gpointer data, GClosure*) { delete static_cast<StandardActionData*>(data); },
                          GConnectFlags{});
    g_action_map_add_action(map, G_ACTION(action.get()));
  }
}

// WebKitGTK binds no key to undo and redo in the page's text fields; it hands
// the keys it leaves unhandled back to the window, where this bubble-phase
// binding runs Undo and Redo. The page sees the key first and may take it
// (preventDefault); only what it and the engine leave reaches the binding.
constexpr const char* EDITING_FALLBACK_KEY = "quilby-menu-editing-fallback";

void add_editing_fallback(GtkWindow* window) {
  if (g_object_get_data(G_OBJECT(window), EDITING_FALLBACK_KEY) != nullptr) return;
  GtkEventController* controller = gtk_shortcut_controller_new();
  gtk_event_controller_set_propagation_phase(controller, GTK_PHASE_BUBBLE);
  for (StandardItemKind kind : {StandardItemKind::Undo, StandardItemKind::Redo}) {
    const auto accel = standard_accelerator(kind);
    GtkShortcutTrigger* trigger = accel ? gtk_shortcut_trigger_parse_string(accel->c_str()) : nullptr;
    if (trigger == nullptr) continue;
    const std::string action = "app." + standard_action_name(kind);
    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(controller),
                                         gtk_shortcut_new(trigger, gtk_named_action_new(action.c_str())));
  }
  gtk_widget_add_controller(GTK_WIDGET(window), controller);
  g_object_set_data(G_OBJECT(window), EDITING_FALLBACK_KEY, controller);
}

void on_window_added(GtkApplication*, GtkWindow* window, gpointer) { add_editing_fallback(window); }

void add_editing_fallbacks(GtkApplication* app) {
  for (GList* it = gtk_application_get_windows(app); it != nullptr; it = it->next) {
    add_editing_fallback(GTK_WINDOW(it->data));
  }
  g_signal_connect(app, "window-added", G_CALLBACK(on_window_added), nullptr);
}

// -- Building the model ------------------------------------------------------

class MenuModelBuilder {
public:
  MenuModelBuilder(MenuState& state, GtkApplication* app) : m_state(state), m_app(app) {
    const char* name = g_get_application_name();
    if (name != nullptr) m_app_name = name;
  }

  GObjectPtr<GMenu> build_bar(const MenuBar& bar) {
    GObjectPtr<GMenu> model(g_menu_new());
    for (const Submenu& submenu : bar.menus) {
      GObjectPtr<GMenu> menu = build_submenu(submenu);
      g_menu_append_submenu(model.get(), submenu.title.c_str(), G_MENU_MODEL(menu.get()));
    }
    return model;
  }

private:
  // Separators split a submenu into sections; GTK draws a line between them.
  GObjectPtr<GMenu> build_submenu(const Submenu& submenu) {
    GObjectPtr<GMenu> menu(g_menu_new());
    GObjectPtr<GMenu> section(g_menu_new());
    const auto flush = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0) {
        g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(section.get()));
        section.reset(g_menu_new());
      }
    };
    for (const MenuEntry& entry : submenu.entries) {
      if (std::holds_alternative<Separator>(entry)) {
        flush();
      } else if (const auto* item = std::get_if<CommandItem>(&entry)) {
        append_command(section.get(), *item, submenu.enabled);
      } else if (const auto* standard = std::get_if<StandardItem>(&entry)) {
        append_standard(section.get(), *standard);
      }
    }
    flush();
    return menu;
  }

  void append_command(GMenu* section, const CommandItem& item, bool submenu_enabled) {
    const bool enabled = item.enabled && submenu_enabled;
    const char* action = enabled ? COMMAND_ACTION : DISABLED_COMMAND_ACTION;
    if (enabled) m_state.command_ids.insert(item.id);
    const std::string full_action = std::string("app.") + action;
    GObjectPtr<GMenuItem> menu_item(g_menu_item_new(item.title.c_str(), nullptr));
    GVariant* target = g_variant_ref_sink(g_variant_new_string(item.id.c_str()));
    g_menu_item_set_action_and_target_value(menu_item.get(), full_action.c_str(), target);
    if (const auto combo = parse_shortcut(item.shortcut)) {
      if (const auto accel = accelerator_for(*combo)) {
        GCharPtr detailed(g_action_print_detailed_name(full_action.c_str(), target));
        set_accel(m_state, m_app, detailed.get(), *accel);
      }
    }
    g_variant_unref(target);
    g_menu_append_item(section, menu_item.get());
  }

  void append_standard(GMenu* section, const StandardItem& item) {
    const std::string title = standard_item_title(
        item.kind, m_app_name ? std::optional<std::string_view>(*m_app_name) : std::nullopt);
    if (item.kind == StandardItemKind::Services) {
      // The system has no services to offer here; the submenu stays empty.
      GObjectPtr<GMenu> services(g_menu_new());
      g_menu_append_submenu(section, title.c_str(), G_MENU_MODEL(services.get()));
      return;
    }
    if (item.kind == StandardItemKind::About && item.about) m_state.about = *item.about;

    const std::string action = "app." + standard_action_name(item.kind);
    GObjectPtr<GMenuItem> menu_item(g_menu_item_new(title.c_str(), action.c_str()));
    if (const auto accel = standard_accelerator(item.kind)) {
      if (is_editing_kind(item.kind)) {
        g_menu_item_set_attribute(menu_item.get(), "accel", "s", accel->c_str());
      } else {
        set_accel(m_state, m_app, action, *accel);
      }
    }
    g_menu_append_item(section, menu_item.get());
  }

  MenuState& m_state;
  GtkApplication* m_app;
  std::optional<std::string> m_app_name;
};

}  // namespace

Result<> menu_install(GtkPlatform& platform, const MenuBar& bar) {
  if (auto valid = validate(bar); !valid) return valid;
  GtkApplication* app = platform.application();
  if (app == nullptr) return make_error("the menu bar cannot be installed: the application is not running");

  MenuState* state = state_of(app);
  if (state == nullptr) {
    state = new MenuState{.platform = &platform};
    g_object_set_data_full(G_OBJECT(app), STATE_KEY, state,
                           [](gpointer data) { delete static_cast<MenuState*>(data); });
    add_actions(platform);
    add_editing_fallbacks(app);
  }
  clear_accels(*state, app);
  state->about = AboutDetails{};
  state->command_ids.clear();

  MenuModelBuilder builder(*state, app);
  GObjectPtr<GMenu> model = builder.build_bar(bar);
  // Each window shows the application's menu bar model above its web view
  // and follows changes of it (GtkPlatform::show_menubar).
  gtk_application_set_menubar(app, G_MENU_MODEL(model.get()));
  return {};
}

}  // namespace quilby::shell::gtk
