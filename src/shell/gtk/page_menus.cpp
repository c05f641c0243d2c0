// Page menus on GTK 4. Every menu and submenu a page makes is a GMenu, kept
// up to date as the page changes it, so popovers and menu bars that show it
// follow. Sections split a menu where the page put separators.
//
// Each item has an action of its own, app.page-item-<handle>: enabled with
// the item, stateful for check items (GTK then draws the check mark), and
// unregistered when the item's handle goes. Choosing the item hands the
// handle to PageMenus::choose, which sends the page its event; items of the
// default menu run the application's own action instead.
//
// Shortcuts are application accelerators, like the built-in bar's, bound
// while the item's menu is the menu bar or a window's menu (the first item
// with a combination gets it). While a page's
// menu is the application's bar, the built-in bar and its accelerators are
// put aside; they come back when the page's menu goes (resource.close, or
// the page's document goes away). The web view keeps the text editing keys:
// page_shortcut refuses them.

#include "shell/gtk/accelerators.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "shell/gtk/images.hpp"
#include "shell/gtk/operations.hpp"
#include "shell/page_menus.hpp"
#include "shell/tray_icons.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace quilby::shell::gtk {


namespace {

constexpr char ITEM_ACTION_PREFIX[] = "page-item-";
// Marks the popovers of page menus, and the web views that watch for them.
constexpr char PAGE_POPOVER[] = "quilby-page-menu";

// What the backend keeps for one node; released with it, on the main thread.
struct NativeNode {
  GtkApplication* app = nullptr;
  GObjectPtr<GMenu> menu;            // menus and submenus
  GObjectPtr<GSimpleAction> action;  // items
  std::string action_name;
  ~NativeNode() {
    if (action) g_action_map_remove_action(G_ACTION_MAP(app), action_name.c_str());
  }
};

struct ActionTarget {
  AppCore* core;
  std::uint64_t rid;
  std::string owner;
};

void on_item_activate(GSimpleAction*, GVariant*, gpointer data) {
  const auto* target = static_cast<const ActionTarget*>(data);
  auto node = target->core->bridge().resources().find<MenuNode>(target->rid, target->owner);
  if (!node || node->is_closed) return;
  if (!node->native_action.empty()) {
    if (node->enabled) {
      auto& platform = static_cast<GtkPlatform&>(target->core->platform());
      activate_detailed_action(platform.application(), node->native_action);
    }
    return;
  }
  node->menus->choose(target->rid, target->owner);
}

// A window showing a page's menu in place of the application's bar.
struct WindowMenu {
  std::shared_ptr<MenuNode> menu;
  GtkWidget* bar = nullptr;  // ours, in the window's box
};

class GtkMenuBackend final : public MenuBackend {
public:
  explicit GtkMenuBackend(GtkPlatform& platform) : m_platform(platform) {
    g_signal_connect(platform.application(), "notify::menubar", G_CALLBACK(on_menubar_changed), this);
  }

  Result<> check_shortcut(const KeyCombo& combo) override {
    auto accel = gtk_accelerator(combo);
    if (!accel) return std::unexpected(accel.error());
    return {};
  }

  void entries_changed(MenuNode& menu) override {
    if (auto* native = native_of(menu); native && native->menu) fill(menu);
  }

  // Only the entry's own item is made again: menus that show it (a menu
  // bar, a popover, the bus) redo one row, not the whole menu.
  void entry_changed(MenuNode& entry) override {
    MenuNode* menu = entry.parent;
    NativeNode* native = menu != nullptr ? native_of(*menu) : nullptr;
    if (native == nullptr || !native->menu) return;
    int section = 0, index = 0;
    bool started = false;
    for (const auto& each : menu->entries) {
      if (each.get() == &entry) break;
      if (each->type == MenuNodeType::Separator) {
        if (started) ++section;
        started = false;
        index = 0;
      } else if (each->type != MenuNodeType::Menu) {
        ++index;
        started = true;
      }
    }
    GMenuModel* model = G_MENU_MODEL(native->menu.get());
    GObjectPtr<GMenuModel> link;
    if (section < g_menu_model_get_n_items(model)) link.reset(g_menu_model_get_item_link(model, section, G_MENU_LINK_SECTION));
    GObjectPtr<GMenuItem> item = item_for(entry);
    if (!link || !G_IS_MENU(link.get()) || !item || index >= g_menu_model_get_n_items(link.get())) return fill(*menu);
    g_menu_remove(G_MENU(link.get()), index);
    g_menu_insert_item(G_MENU(link.get()), index, item.get());
  }

  void state_changed(MenuNode& node) override {
    NativeNode* native = native_of(node);
    if (native == nullptr || !native->action) return;
    g_simple_action_set_enabled(native->action.get(), node.enabled);
    if (node.type == MenuNodeType::Check) {
      g_simple_action_set_state(native->action.get(), g_variant_new_boolean(node.checked));
    }
  }

  // Once per turn of the main loop, whatever changed in it.
  void changes_done() override {
    sync_accels();
    tray_menus_changed();
  }

  void node_closed(MenuNode& node) override {
    // Closing a popover changes the list (on_popover_closed): collect first.
    std::vector<GtkWidget*> open;
    for (const auto& [menu, popover] : m_popovers) {
      if (menu == &node) open.push_back(popover);
    }
    for (GtkWidget* popover : open) gtk_popover_popdown(GTK_POPOVER(popover));
    if (m_bar.get() == &node) restore_builtin_bar();
    for (auto it = m_window_menus.begin(); it != m_window_menus.end();) {
      if (it->second.menu.get() == &node) {
        remove_window_menu(it->first, it->second);
        it = m_window_menus.erase(it);
      } else {
        ++it;
      }
    }
    node.native.reset();
  }

  Result<> popup(const Caller& caller, MenuNode& menu, std::optional<std::pair<double, double>> at) override {
    const WindowEntry* entry = m_platform.find(caller.window_label);
    if (entry == nullptr || entry->webview == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(entry->webview))) {
      return make_error("The window " + nlohmann::json(caller.window_label).dump() + " is not on screen");
    }
    GtkWidget* view = GTK_WIDGET(entry->webview);
    double x = 0, y = 0;
    if (at) {
      std::tie(x, y) = *at;
    } else if (auto pointer = pointer_in(entry)) {
      std::tie(x, y) = *pointer;
    } else {
      return make_error("The pointer is not over the window; give \"x\" and \"y\"");
    }
    // One page menu on screen per window: a new one replaces the open one,
    // as a second right-click does. (The old one leaves as any closed one
    // does, on a later turn: unparented at once, its surface would stay on
    // screen.) Closing changes the list (on_popover_closed): collect first.
    std::vector<GtkWidget*> open;
    for (const auto& [shown, popover] : m_popovers) {
      if (gtk_widget_get_parent(popover) == view) open.push_back(popover);
    }
    for (GtkWidget* popover : open) gtk_popover_popdown(GTK_POPOVER(popover));
    GtkWidget* popover = gtk_popover_menu_new_from_model(G_MENU_MODEL(model_for(menu)));
    g_object_set_data(G_OBJECT(popover), PAGE_POPOVER, this);
    if (g_object_get_data(G_OBJECT(view), PAGE_POPOVER) == nullptr) {
      g_object_set_data(G_OBJECT(view), PAGE_POPOVER, this);
      g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroy), nullptr);
    }
    gtk_widget_set_parent(popover, view);
    gtk_popover_set_has_arrow(GTK_POPOVER(popover), FALSE);
    gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_BOTTOM);
    gtk_widget_set_halign(popover, GTK_ALIGN_START);
    const GdkRectangle point{static_cast<int>(x), static_cast<int>(y), 1, 1};
    gtk_popover_set_pointing_to(GTK_POPOVER(popover), &point);
    m_popovers.emplace_back(&menu, popover);
    g_signal_connect(popover, "closed", G_CALLBACK(on_popover_closed), this);
    gtk_popover_popup(GTK_POPOVER(popover));
    return {};
  }

  Result<> set_as_app_menu(const Caller&, MenuNode& menu) override {
    GtkApplication* app = m_platform.application();
    if (!m_bar) {
      m_builtin_bar = GObjectPtr<GMenuModel>::ref(gtk_application_get_menubar(app));
      save_builtin_accels();
    }
    m_bar = menu.shared_from_this();
    gtk_application_set_menubar(app, G_MENU_MODEL(model_for(menu)));
    sync_accels();
    return {};
  }

  Result<> set_as_window_menu(const Caller&, MenuNode& menu, const std::string& label) override {
    const WindowEntry* entry = m_platform.find(label);
    if (entry == nullptr || entry->box == nullptr) {
      return make_error("No window with the label " + nlohmann::json(label).dump());
    }
    if (auto old = m_window_menus.find(label); old != m_window_menus.end()) {
      remove_window_menu(label, old->second);
      m_window_menus.erase(old);
    }
    WindowMenu shown{menu.shared_from_this(), gtk_popover_menu_bar_new_from_model(G_MENU_MODEL(model_for(menu)))};
    gtk_box_prepend(GTK_BOX(entry->box), shown.bar);
    if (entry->menubar != nullptr) gtk_widget_set_visible(entry->menubar, FALSE);
    m_window_menus.emplace(label, shown);
    sync_accels();
    return {};
  }

  // Linux desktops keep no Window or Help menu of an application's own: the
  // submenu is only checked.
  Result<> set_as_windows_menu(const Caller&, MenuNode&) override { return {}; }
  Result<> set_as_help_menu(const Caller&, MenuNode&) override { return {}; }

  std::vector<DefaultEntry> default_menu() override {
    GMenuModel* bar = m_bar ? m_builtin_bar.get() : gtk_application_get_menubar(m_platform.application());
    std::vector<DefaultEntry> entries;
    if (bar == nullptr) return entries;
    for (int i = 0; i < g_menu_model_get_n_items(bar); ++i) {
      GObjectPtr<GMenuModel> submenu(g_menu_model_get_item_link(bar, i, G_MENU_LINK_SUBMENU));
      if (!submenu) continue;
      DefaultEntry entry{.type = MenuNodeType::Submenu, .text = label_of(bar, i)};
      read_entries(submenu.get(), entry.entries);
      entries.push_back(std::move(entry));
    }
    return entries;
  }

private:
  static NativeNode* native_of(MenuNode& node) { return static_cast<NativeNode*>(node.native.get()); }

  NativeNode& native_for(MenuNode& node) {
    if (!node.native) {
      auto native = std::make_shared<NativeNode>();
      native->app = m_platform.application();
      node.native = native;
    }
    return *native_of(node);
  }

  GMenu* model_for(MenuNode& menu) {
    NativeNode& native = native_for(menu);
    if (!native.menu) {
      native.menu.reset(g_menu_new());
      fill(menu);
    }
    return native.menu.get();
  }

  GSimpleAction* action_for(MenuNode& item) {
    NativeNode& native = native_for(item);
    if (!native.action) {
      native.action_name = ITEM_ACTION_PREFIX + std::to_string(item.rid);
      native.action.reset(item.type == MenuNodeType::Check
                              ? g_simple_action_new_stateful(native.action_name.c_str(), nullptr,
                                                             g_variant_new_boolean(item.checked))
                              : g_simple_action_new(native.action_name.c_str(), nullptr));
      g_signal_connect_data(native.action.get(), "activate", G_CALLBACK(on_item_activate),
                            new ActionTarget{&m_platform.core(), item.rid, item.owner},
                            [](gpointer data, GClosure*) { delete static_cast<ActionTarget*>(data); },
                            GConnectFlags{});
      g_simple_action_set_enabled(native.action.get(), item.enabled);
      g_action_map_add_action(G_ACTION_MAP(m_platform.application()), G_ACTION(native.action.get()));
    }
    return native.action.get();
  }

  void fill(MenuNode& menu) {
    GMenu* model = native_of(menu)->menu.get();
    g_menu_remove_all(model);
    GObjectPtr<GMenu> section(g_menu_new());
    auto flush = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) == 0) return;
      g_menu_append_section(model, nullptr, G_MENU_MODEL(section.get()));
      section.reset(g_menu_new());
    };
    for (const auto& entry : menu.entries) {
      if (entry->type == MenuNodeType::Separator) {
        flush();
      } else if (GObjectPtr<GMenuItem> item = item_for(*entry)) {
        g_menu_append_item(section.get(), item.get());
      }
    }
    flush();
  }

  // The row of a menu showing the entry; null for separators (which split
  // sections) and menus (never an entry).
  GObjectPtr<GMenuItem> item_for(MenuNode& entry) {
    GObjectPtr<GMenuItem> item;
    switch (entry.type) {
      case MenuNodeType::Submenu:
        item.reset(g_menu_item_new_submenu(entry.text.c_str(), G_MENU_MODEL(model_for(entry))));
        break;
      case MenuNodeType::Item:
      case MenuNodeType::Check: {
        action_for(entry);
        const std::string action = "app." + native_of(entry)->action_name;
        item.reset(g_menu_item_new(entry.text.c_str(), action.c_str()));
        break;
      }
      case MenuNodeType::Separator:
      case MenuNodeType::Menu:
        return item;
    }
    set_icon(item.get(), entry);
    return item;
  }

  static void set_icon(GMenuItem* item, const MenuNode& node) {
    if (!node.icon) return;
    GObjectPtr<GdkTexture> texture = texture_for(node.icon->data());
    g_menu_item_set_icon(item, G_ICON(texture.get()));
  }

  // -- Accelerators -----------------------------------------------------------

  void save_builtin_accels() {
    GtkApplication* app = m_platform.application();
    m_builtin_accels.clear();
    char** actions = gtk_application_list_action_descriptions(app);
    for (char** it = actions; it != nullptr && *it != nullptr; ++it) {
      if (std::string_view(*it).find(ITEM_ACTION_PREFIX) != std::string_view::npos) continue;
      char** accels = gtk_application_get_accels_for_action(app, *it);
      std::vector<std::string> list;
      for (char** a = accels; a != nullptr && *a != nullptr; ++a) list.emplace_back(*a);
      g_strfreev(accels);
      m_builtin_accels.emplace(*it, std::move(list));
      const char* none[] = {nullptr};
      gtk_application_set_accels_for_action(app, *it, none);
    }
    g_strfreev(actions);
  }

  void restore_builtin_bar() {
    GtkApplication* app = m_platform.application();
    m_bar.reset();
    gtk_application_set_menubar(app, m_builtin_bar.get());
    m_builtin_bar.reset();
    for (const auto& [action, accels] : m_builtin_accels) {
      std::vector<const char*> list;
      for (const std::string& accel : accels) list.push_back(accel.c_str());
      list.push_back(nullptr);
      gtk_application_set_accels_for_action(app, action.c_str(), list.data());
    }
    m_builtin_accels.clear();
  }

  // The first item in menu order with a shortcut gets it: one action per
  // combination, so a menu of many items sharing a few shortcuts binds few.
  void collect_accels(MenuNode& menu, std::map<std::string, std::string>& out, std::set<std::string>& taken) {
    for (const auto& entry : menu.entries) {
      if (entry->is_container()) {
        collect_accels(*entry, out, taken);
      } else if (entry->type != MenuNodeType::Separator && entry->shortcut) {
        if (auto accel = gtk_accelerator(*entry->shortcut); accel && taken.insert(*accel).second) {
          out.emplace("app." + native_for(*entry).action_name, *accel);
        }
      }
    }
  }

  // Binds the shortcuts of the menus on show, and only those. Only what
  // differs from what is bound goes to the toolkit (each binding costs it a
  // walk of all the application's shortcuts).
  void sync_accels() {
    std::map<std::string, std::string> wanted;
    std::set<std::string> taken;
    if (m_bar) collect_accels(*m_bar, wanted, taken);
    for (auto& [label, shown] : m_window_menus) collect_accels(*shown.menu, wanted, taken);
    GtkApplication* app = m_platform.application();
    for (auto it = m_bound.begin(); it != m_bound.end();) {
      if (wanted.contains(it->first)) {
        ++it;
        continue;
      }
      const char* none[] = {nullptr};
      gtk_application_set_accels_for_action(app, it->first.c_str(), none);
      it = m_bound.erase(it);
    }
    for (const auto& [action, accel] : wanted) {
      std::string& bound = m_bound[action];
      if (bound == accel) continue;
      const char* list[] = {accel.c_str(), nullptr};
      gtk_application_set_accels_for_action(app, action.c_str(), list);
      bound = accel;
    }
  }

  // -- Windows, popovers --------------------------------------------------------

  void remove_window_menu(const std::string& label, WindowMenu& shown) {
    const WindowEntry* entry = m_platform.find(label);
    if (entry == nullptr) return;
    gtk_box_remove(GTK_BOX(entry->box), shown.bar);
    if (entry->menubar != nullptr) gtk_widget_set_visible(entry->menubar, TRUE);
  }

  // The platform rebuilds each window's bar when the application's changes;
  // windows with a menu of their own keep it.
  static void on_menubar_changed(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkMenuBackend*>(data);
    for (const auto& [label, shown] : self->m_window_menus) {
      const WindowEntry* entry = self->m_platform.find(label);
      if (entry != nullptr && entry->menubar != nullptr) gtk_widget_set_visible(entry->menubar, FALSE);
    }
  }

  struct ClosedPopover {
    GtkMenuBackend* self;
    GObjectPtr<GtkWidget> popover;
  };

  // The popover goes, and the keyboard goes back to the web view it was
  // shown over (unless another page menu is open there by now): the popover
  // had the keyboard, and without this keys would reach the page's document
  // but no longer its text fields.
  static gboolean unparent_later(gpointer data) {
    auto* closed = static_cast<ClosedPopover*>(data);
    GtkWidget* popover = closed->popover.get();
    GtkWidget* view = gtk_widget_get_parent(popover);
    if (view == nullptr) return G_SOURCE_REMOVE;
    GObjectPtr<GtkWidget> keep = GObjectPtr<GtkWidget>::ref(view);
    gtk_widget_unparent(popover);
    const auto& open = closed->self->m_popovers;
    const bool other_open = std::any_of(open.begin(), open.end(), [&](const auto& shown) {
      return gtk_widget_get_parent(shown.second) == view;
    });
    if (!other_open && gtk_widget_get_mapped(view)) gtk_widget_grab_focus(view);
    return G_SOURCE_REMOVE;
  }

  // A web view that goes (its window closes, the program ends) takes the
  // page menus shown over it along, open or on their way out.
  static void on_view_destroy(GtkWidget* view, gpointer) {
    for (GtkWidget* child = gtk_widget_get_first_child(view); child != nullptr;) {
      GtkWidget* next = gtk_widget_get_next_sibling(child);
      if (g_object_get_data(G_OBJECT(child), PAGE_POPOVER) != nullptr) {
        gtk_popover_popdown(GTK_POPOVER(child));
        gtk_widget_unparent(child);
      }
      child = next;
    }
  }

  // The chosen item's action runs after the popover closes, through its
  // parent: the popover leaves on the next turn of the loop.
  static void on_popover_closed(GtkPopover* popover, gpointer data) {
    auto* self = static_cast<GtkMenuBackend*>(data);
    std::erase_if(self->m_popovers, [&](const auto& shown) { return shown.second == GTK_WIDGET(popover); });
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, unparent_later,
                    new ClosedPopover{self, GObjectPtr<GtkWidget>::ref(GTK_WIDGET(popover))},
                    [](gpointer data) { delete static_cast<ClosedPopover*>(data); });
  }

  // Where the pointer is, in the web view's coordinates.
  static std::optional<std::pair<double, double>> pointer_in(const WindowEntry* entry) {
    GtkNative* native = GTK_NATIVE(entry->window);
    GdkSurface* surface = gtk_native_get_surface(native);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(entry->window)));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (surface == nullptr || pointer == nullptr) return std::nullopt;
    double sx = 0, sy = 0;
    if (!gdk_surface_get_device_position(surface, pointer, &sx, &sy, nullptr)) return std::nullopt;
    double nx = 0, ny = 0;
    gtk_native_get_surface_transform(native, &nx, &ny);
    double x = 0, y = 0;
    if (!gtk_widget_translate_coordinates(GTK_WIDGET(entry->window), GTK_WIDGET(entry->webview), sx - nx,
                                          sy - ny, &x, &y)) {
      return std::nullopt;
    }
    return std::pair{x, y};
  }

  // -- The default menu ------------------------------------------------------------

  static std::string label_of(GMenuModel* model, int index) {
    char* label = nullptr;
    if (!g_menu_model_get_item_attribute(model, index, G_MENU_ATTRIBUTE_LABEL, "s", &label)) return {};
    std::string text(label);
    g_free(label);
    return text;
  }

  void read_entries(GMenuModel* menu, std::vector<DefaultEntry>& out) {
    for (int i = 0; i < g_menu_model_get_n_items(menu); ++i) {
      if (GObjectPtr<GMenuModel> section(g_menu_model_get_item_link(menu, i, G_MENU_LINK_SECTION)); section) {
        if (!out.empty() && out.back().type != MenuNodeType::Separator) {
          out.push_back(DefaultEntry{.type = MenuNodeType::Separator});
        }
        read_entries(section.get(), out);
        continue;
      }
      if (GObjectPtr<GMenuModel> submenu(g_menu_model_get_item_link(menu, i, G_MENU_LINK_SUBMENU)); submenu) {
        DefaultEntry entry{.type = MenuNodeType::Submenu, .text = label_of(menu, i)};
        read_entries(submenu.get(), entry.entries);
        out.push_back(std::move(entry));
        continue;
      }
      out.push_back(read_item(menu, i));
    }
    if (!out.empty() && out.back().type == MenuNodeType::Separator) out.pop_back();
  }

  DefaultEntry read_item(GMenuModel* menu, int index) {
    DefaultEntry entry{.type = MenuNodeType::Item, .text = label_of(menu, index)};
    char* action = nullptr;
    if (!g_menu_model_get_item_attribute(menu, index, G_MENU_ATTRIBUTE_ACTION, "s", &action)) return entry;
    GCharPtr action_name(action);
    GVariant* target = g_menu_model_get_item_attribute_value(menu, index, G_MENU_ATTRIBUTE_TARGET, nullptr);
    GCharPtr detailed(g_action_print_detailed_name(action, target));
    entry.native_action = detailed.get();
    std::string_view bare(action);
    if (bare.starts_with("app.")) bare.remove_prefix(4);
    entry.enabled = g_action_group_get_action_enabled(G_ACTION_GROUP(m_platform.application()),
                                                      std::string(bare).c_str());
    if (target != nullptr && g_variant_is_of_type(target, G_VARIANT_TYPE_STRING)) {
      entry.id = g_variant_get_string(target, nullptr);
    } else {
      entry.id = bare.starts_with("menu-") ? std::string(bare.substr(5)) : std::string(bare);
    }
    if (target != nullptr) g_variant_unref(target);
    entry.accelerator = shortcut_text(builtin_accel(entry.native_action));
    return entry;
  }

  std::string builtin_accel(const std::string& detailed) {
    if (m_bar) {
      auto found = m_builtin_accels.find(detailed);
      return found == m_builtin_accels.end() || found->second.empty() ? std::string() : found->second.front();
    }
    char** accels = gtk_application_get_accels_for_action(m_platform.application(), detailed.c_str());
    std::string first = accels != nullptr && accels[0] != nullptr ? accels[0] : "";
    g_strfreev(accels);
    return first;
  }

  // A GTK accelerator as a page's shortcut text ("<Control>2" -> "CmdOrCtrl+2");
  // empty when it has none (function keys, for instance).
  static std::string shortcut_text(const std::string& accel) {
    guint key = 0;
    GdkModifierType mods{};
    if (accel.empty() || !gtk_accelerator_parse(accel.c_str(), &key, &mods)) return {};
    const gunichar c = gdk_keyval_to_unicode(key);
    if (c <= ' ' || c > '~') return {};
    std::string text;
    if (mods & GDK_CONTROL_MASK) text += "CmdOrCtrl+";
    if (mods & GDK_ALT_MASK) text += "Alt+";
    if (mods & GDK_SHIFT_MASK) text += "Shift+";
    text += static_cast<char>(g_unichar_toupper(c));
    return text;
  }

  GtkPlatform& m_platform;
  std::shared_ptr<MenuNode> m_bar;           // the page's menu shown as the application's bar
  GObjectPtr<GMenuModel> m_builtin_bar;      // put aside while it is
  std::map<std::string, std::vector<std::string>> m_builtin_accels;
  std::map<std::string, std::string> m_bound;  // page item actions and their accelerators
  std::map<std::string, WindowMenu> m_window_menus;
  std::vector<std::pair<const MenuNode*, GtkWidget*>> m_popovers;
};

}  // namespace

void install_menu_ops(GtkPlatform& platform) {
  install_page_menus(platform.core(), std::make_shared<GtkMenuBackend>(platform));
}

}  // namespace quilby::shell::gtk
