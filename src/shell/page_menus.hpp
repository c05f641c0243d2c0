#pragma once
// Menus made by pages (menu.*): a tree of menus, submenus, items, check items
// and separators held in the resource table, one handle per node. The tree,
// every change to it and all argument checking are portable; the backend
// shows the trees (MenuBackend) and reports chosen items back
// (PageMenus::choose).
//
// A node is in at most one menu at a time: adding it elsewhere moves it. A
// failed call leaves every menu as it was. Closing a node's handle takes it
// out of its menu; its own entries stay, each with its handle. Choosing an
// item sends the event MENU_EVENT to the web view that made it.
//
// Changes reach the backend once per menu per turn of the main loop: a page
// that appends a thousand entries, or whose document goes away with all its
// menus, costs the toolkit one rebuild of each menu that is still there, not
// one per change.

#include "shell/bridge.hpp"
#include "shell/menu.hpp"
#include "shell/page_images.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <map>
#include <vector>

namespace quilby::shell {

// The event a chosen item sends: {id, rid} and, for check items, checked.
inline constexpr std::string_view MENU_EVENT = "menu-item-chosen";

// Menus nest at most this many levels deep (a menu is one level, each
// submenu in it one more). Every walk of a tree (lookup by id, shortcuts,
// what the toolkit and a tray host build, freeing it) is then shallow,
// whatever a page sends.
inline constexpr std::size_t MAX_MENU_LEVELS = 16;

// What one page (web view) may make, so that neither the memory a page
// holds nor anything the toolkit or the session bus is handed (a menu bar
// answers org.gtk.Menus.Start with whole menus; a tray host reads a whole
// tree) grows with what a page sends.
//
// A text, an id or a shortcut: at most 4 KiB, several screens wide.
inline constexpr std::size_t MAX_MENU_TEXT = 4096;
// The entries of one menu or submenu: a few hundred already fill a screen
// many times over, and each change of a menu rebuilds it in the toolkit.
inline constexpr std::size_t MAX_MENU_ENTRIES = 256;
// The menu handles (menus, submenus, items, separators) a page holds.
inline constexpr std::size_t MAX_PAGE_MENU_NODES = 2048;
// The bytes of text, ids and shortcuts of all of a page's menu nodes
// together. A tree is made of one page's nodes, so this also bounds the
// size of any one menu on the bus.
inline constexpr std::size_t MAX_PAGE_MENU_BYTES = std::size_t{1} << 20;

enum class MenuNodeType { Menu, Submenu, Item, Check, Separator };

class PageMenus;

class MenuNode final : public Resource, public std::enable_shared_from_this<MenuNode> {
public:
  MenuNode(PageMenus& menus, MenuNodeType type, std::string owner)
      : menus(&menus), type(type), owner(std::move(owner)) {}
  ~MenuNode() override;
  std::string_view kind() const override { return "menu"; }
  void closed() override;

  bool is_container() const { return type == MenuNodeType::Menu || type == MenuNodeType::Submenu; }
  bool has_text() const { return type != MenuNodeType::Menu && type != MenuNodeType::Separator; }
  // The menu at the top of the tree this node is in (itself when in none).
  MenuNode& root();
  // Whether `node` is this node or one of its entries, at any depth.
  bool contains(const MenuNode& node) const;
  // The menus from the top of the tree down to this node, itself included
  // when it is a menu or submenu.
  std::size_t level() const;
  // The levels of menus this node makes: 0 for an entry that is no menu.
  std::size_t height() const;

  PageMenus* menus;
  MenuNodeType type;
  std::string owner;  // the web view's label
  std::uint64_t rid = 0;
  std::string id;     // what the chosen event carries
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;          // as the page gave it; empty: none
  std::optional<KeyCombo> shortcut;
  std::shared_ptr<const Image> icon;
  // Run by the backend instead of sending the event (items of the default
  // menu, which do what the application's own menu bar does).
  std::string native_action;
  MenuNode* parent = nullptr;
  std::vector<std::shared_ptr<MenuNode>> entries;
  bool is_closed = false;
  // What the backend keeps to show the node; released with it.
  std::shared_ptr<void> native;
  // Bytes of id, text and shortcut counted against the page's budget.
  std::size_t charged = 0;
  // Changes the backend has not heard of yet (see PageMenus::flush).
  bool entries_pending = false;
  bool entry_pending = false;
  bool state_pending = false;
};

// The bytes of a node's id, text and shortcut.
std::size_t text_bytes(const MenuNode& node);

std::string_view type_name(MenuNodeType type);

// Reads a shortcut a page gives an item: "" for none, otherwise a text for
// parse_shortcut(). The editing keys (Copy, Paste, Cut, Select All, Undo,
// Redo: Ctrl or Command with C, V, X, A, Z, and Shift with Z) stay the text
// fields' own and are refused.
Result<std::optional<KeyCombo>> page_shortcut(std::string_view text);

// One entry of the application's own menu bar, for the default menu.
struct DefaultEntry {
  MenuNodeType type = MenuNodeType::Item;
  std::string id;
  std::string text;
  std::string accelerator;  // shown and bound as the bar binds it
  std::string native_action;
  bool enabled = true;
  std::vector<DefaultEntry> entries;
};

// What shows page menus. Calls come on the main thread.
class MenuBackend {
public:
  virtual ~MenuBackend() = default;
  // The combination has no form on this system: the error says why.
  virtual Result<> check_shortcut(const KeyCombo&) { return {}; }
  // The entries of a menu or submenu changed (added, removed or moved).
  virtual void entries_changed(MenuNode&) {}
  // The text, icon or shortcut of an entry of a menu changed (its menu's
  // entries did not).
  virtual void entry_changed(MenuNode& entry) {
    if (entry.parent != nullptr) entries_changed(*entry.parent);
  }
  // An item's enabled state or check mark changed.
  virtual void state_changed(MenuNode&) {}
  // The changes above come once per node per turn of the main loop, each
  // batch ended by this call (also after nodes were closed): what depends on
  // every menu (shortcuts, other processes reading the menus) is done here.
  virtual void changes_done() {}
  // The node's handle is closed: stop showing it. Comes at once.
  virtual void node_closed(MenuNode&) {}
  // Shows the menu in the caller's window, at a point of its web view or,
  // without one, at the pointer.
  virtual Result<> popup(const Caller&, MenuNode& menu, std::optional<std::pair<double, double>> at) = 0;
  virtual Result<> set_as_app_menu(const Caller&, MenuNode& menu) = 0;
  virtual Result<> set_as_window_menu(const Caller&, MenuNode& menu, const std::string& window) = 0;
  virtual Result<> set_as_windows_menu(const Caller&, MenuNode& submenu) = 0;
  virtual Result<> set_as_help_menu(const Caller&, MenuNode& submenu) = 0;
  // The application's own menu bar, as entries.
  virtual std::vector<DefaultEntry> default_menu() = 0;
};

class PageMenus : public std::enable_shared_from_this<PageMenus> {
public:
  PageMenus(AppCore& core, std::shared_ptr<MenuBackend> backend)
      : m_core(core), m_backend(std::move(backend)) {}
  MenuBackend& backend() { return *m_backend; }

  // The user chose the item with this handle: its check mark flips, and its
  // web view gets the event. False when there is no such item.
  bool choose(std::uint64_t rid, std::string_view owner);

  // Inserts `entry` into `menu` at `position` (0 to the entry count), moving
  // it from the menu it is in; refuses positions out of range. The caller
  // has checked that the entry may go there: not a top-level menu, and not
  // `menu` itself or a menu that holds it.
  Result<> insert(MenuNode& menu, const std::shared_ptr<MenuNode>& entry, std::size_t position);
  // Takes the entry out of its menu.
  void detach(MenuNode& entry);

  // A new node of the caller's document, with its handle, counted against
  // its web view's budget (the caller has checked with admit()); refused
  // when the document is gone or its web view holds as many handles as it may.
  Result<std::shared_ptr<MenuNode>> make(MenuNodeType type, const Caller& caller);

  // What the menu nodes of one web view hold.
  struct Use {
    std::size_t nodes = 0;
    std::size_t bytes = 0;
  };
  Use use(std::string_view owner) const;
  // Refuses when `owner` may not make `nodes` more nodes holding `bytes` of
  // text, or, given `node`, when the node's text may not grow to `bytes`.
  Result<> admit(std::string_view owner, std::size_t nodes, std::size_t bytes) const;
  Result<> admit_change(const MenuNode& node, std::size_t bytes) const;
  // Counts the node's bytes again after its id, text or shortcut changed.
  void recharge(MenuNode& node);
  // The node's handle is closed: it no longer counts.
  void release(MenuNode& node);

  // Queue a change for the backend (see MenuBackend); flush() hands the
  // queue over, and is posted to the main loop when the first change comes.
  void entries_changed(MenuNode& menu);
  void entry_changed(MenuNode& entry);
  void state_changed(MenuNode& node);
  void flush();

private:
  void queue(MenuNode& node, bool MenuNode::*flag);
  void schedule();

  AppCore& m_core;
  std::shared_ptr<MenuBackend> m_backend;
  std::map<std::string, Use, std::less<>> m_use;
  std::vector<std::weak_ptr<MenuNode>> m_pending;
  bool m_scheduled = false;
  bool m_changed = false;  // something for changes_done()
};

// Installs the menu.* operations on the backend.
void install_page_menus(AppCore& core, std::shared_ptr<MenuBackend> backend);

}  // namespace quilby::shell
