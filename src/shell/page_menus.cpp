/*
 * Implements the menus a page builds through bridge builtins. Each menu, submenu, item, check item
 * or separator is a MenuNode held in the bridge's resource table under the page's webview label,
 * and nodes form trees through shared entry lists and raw parent pointers. PageMenus keeps
 * per-page counts of nodes and text bytes to enforce limits. It also batches changes: each change
 * flags a node and posts one flush to the main loop, which passes them to the MenuBackend.
 * Handlers check every argument and limit before they change anything, then resolve or reject
 * through the call's responder, and choose reports clicks back to the owning page as MENU_EVENT.
 */
#include "shell/page_menus.hpp"

#include "shell/builtins.hpp"
#include "shell/core.hpp"

#include <algorithm>
#include <cmath>

namespace quilby::shell {

using nlohmann::json;

// Entries can outlive this node when the resource table still holds them, so each one that still
// names this node as parent is cut loose, leaving it without a dangling pointer.
MenuNode::~MenuNode() {
  for (const auto& entry : entries) {
    if (entry->parent == this) entry->parent = nullptr;
  }
}

// Runs at most once per node because of is_closed. The node first leaves its own parent, which
// tells that menu it changed. Then its entries are orphaned and moved into a local that keeps them
// alive until the backend and release have run. release gives back the node's count and bytes.
void MenuNode::closed() {
  if (is_closed) return;
  is_closed = true;
  menus->detach(*this);
  for (const auto& entry : entries) entry->parent = nullptr;
  // The entries keep their handles; the closed menu lets go of them.
  auto released = std::move(entries);
  // A moved-from vector is only valid, not guaranteed empty, so it is cleared explicitly.
  entries.clear();
  menus->backend().node_closed(*this);
  menus->release(*this);
}

// These are the bytes charged against the owning page's text limit. For example, id "17", text
// "Open" and accelerator "CmdOrCtrl+O" charge 2 + 4 + 11 = 17.
std::size_t text_bytes(const MenuNode& node) {
  return node.id.size() + node.text.size() + node.accelerator.size();
}

// Follows parent pointers until it reaches a node that has none.
MenuNode& MenuNode::root() {
  MenuNode* node = this;
  while (node->parent != nullptr) node = node->parent;
  return *node;
}

// Walks upward from `node`, so this returns true when this node is `node` itself or one of its
// ancestors. That is the case that would make a cycle if `node` were put into this one.
bool MenuNode::contains(const MenuNode& node) const {
  for (const MenuNode* up = &node; up != nullptr; up = up->parent) {
    if (up == this) return true;
  }
  return false;
}

std::size_t MenuNode::level() const {
  // Counts container levels down to this node, itself included when it is a container. A submenu
  // inside a menu gives 1 + 1 = 2, and an item in that submenu gives 0 + 2 = 2.
  std::size_t levels = is_container() ? 1 : 0;
  for (const MenuNode* up = parent; up != nullptr; up = up->parent) ++levels;
  return levels;
}

// Bounded by MAX_MENU_LEVELS: no tree is let grow deeper.
std::size_t MenuNode::height() const {
  // Leaves count 0 and an empty container counts 1. A menu holding a submenu that holds an item
  // has height 1 + (1 + 0) = 2.
  if (!is_container()) return 0;
  std::size_t below = 0;
  for (const auto& entry : entries) below = std::max(below, entry->height());
  return 1 + below;
}

std::string_view type_name(MenuNodeType type) {
  switch (type) {
    case MenuNodeType::Menu: return "menu";
    case MenuNodeType::Submenu: return "submenu";
    case MenuNodeType::Item: return "item";
    case MenuNodeType::Check: return "check";
    case MenuNodeType::Separator: return "separator";
  }
  // Reached only for a value outside the listed enumerators.
  return "menu";
}

Result<std::optional<KeyCombo>> page_shortcut(std::string_view text) {
  // An empty text means "no shortcut" and succeeds with an empty optional, which callers use to
  // clear an accelerator.
  if (text.empty()) return std::optional<KeyCombo>();
  auto combo = parse_shortcut(text);
  if (!combo) {
    // The text is quoted through json so that quotes or control characters in it show escaped in
    // the message.
    return make_error(json(std::string(text)).dump() +
                      " is not a shortcut: write modifiers (CmdOrCtrl, Alt, Ctrl, Shift) and a key "
                      "joined by \"+\", e.g. \"CmdOrCtrl+Shift+P\"");
  }
  // On Linux Ctrl is the Command key, so either one with the key is taken.
  const bool primary = combo->command != combo->control && !combo->option;
  // These keys are checked against the parsed key character.
  const std::string_view editing = "CVXAZ";
  // With exactly one of command or control set and no option, C, V, X and A are refused unshifted,
  // while Z is refused both unshifted (undo) and shifted (redo). So "CmdOrCtrl+Shift+C" passes and
  // "CmdOrCtrl+Shift+Z" does not.
  if (primary && editing.find(combo->key) != std::string_view::npos && (!combo->shift || combo->key == 'Z')) {
    return make_error(json(std::string(text)).dump() +
                      " is a text editing key (Copy, Paste, Cut, Select All, Undo, Redo), which "
                      "stays with the page's text fields");
  }
  return combo;
}

Result<std::shared_ptr<MenuNode>> PageMenus::make(MenuNodeType type, const Caller& caller) {
  // The node is owned by the caller's page, named by its webview label.
  auto node = std::make_shared<MenuNode>(*this, type, caller.webview_label);
  // Counted before the table sees it: a refused node is closed there, which
  // gives its count back.
  ++m_use[caller.webview_label].nodes;
  // On success the table gives the handle. The id must be set from it afterwards, which is why the
  // default id is only known after add.
  auto rid = m_core.bridge().resources().add(node, caller);
  if (!rid) return std::unexpected(rid.error());
  node->rid = *rid;
  node->id = std::to_string(node->rid);
  // Charges the default id's bytes. Callers that change id or text call recharge again.
  recharge(*node);
  return node;
}

PageMenus::Use PageMenus::use(std::string_view owner) const {
  // A page with no entry reads as zero use, and the const lookup never inserts one.
  auto found = m_use.find(owner);
  return found == m_use.end() ? Use{} : found->second;
}

namespace {

// Shifting by 20 keeps whole mebibytes only, so the result is rounded down.
std::string mib(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

Result<> bytes_fit(std::size_t held, std::size_t more) {
  // The order of the checks avoids overflow: `more` is compared with the limit first, so the
  // subtraction cannot wrap. With held = MAX - 10, adding 10 fits and adding 11 is refused.
  if (more <= MAX_PAGE_MENU_BYTES && held <= MAX_PAGE_MENU_BYTES - more) return {};
  return make_error("The page's menus would hold more than " + mib(MAX_PAGE_MENU_BYTES) +
                    " of texts, ids and shortcuts (they hold " + std::to_string(held) +
                    " bytes): close menus it no longer needs (resource.close), or use shorter texts");
}

}  // namespace

Result<> PageMenus::admit(std::string_view owner, std::size_t nodes, std::size_t bytes) const {
  const Use held = use(owner);
  // held.nodes is clamped to the limit before the subtraction so it cannot wrap. A page already at
  // the limit is refused any node, while a request for 0 nodes always passes this check.
  if (nodes > MAX_PAGE_MENU_NODES - std::min(held.nodes, MAX_PAGE_MENU_NODES)) {
    return make_error("The page holds " + std::to_string(held.nodes) + " menu handles and may hold at most " +
                      std::to_string(MAX_PAGE_MENU_NODES) +
                      ": close menus it no longer needs (resource.close) before making more");
  }
  return bytes_fit(held.bytes, bytes);
}

Result<> PageMenus::admit_change(const MenuNode& node, std::size_t bytes) const {
  // The node's current charge is taken out because the new bytes replace it. If the page holds 500
  // bytes and the node is charged 20, a new size of 30 is checked as 480 + 30.
  const std::size_t held = use(node.owner).bytes - std::min(node.charged, use(node.owner).bytes);
  return bytes_fit(held, bytes);
}

void PageMenus::recharge(MenuNode& node) {
  // A closed node has already been released, and recharging it would put its bytes back on the
  // page.
  if (node.is_closed) return;
  // operator[] creates the page's entry if it is missing.
  Use& held = m_use[node.owner];
  held.bytes -= std::min(node.charged, held.bytes);
  node.charged = text_bytes(node);
  held.bytes += node.charged;
}

// Gives back the node's bytes and one node count, each clamped at zero. The page's entry is erased
// once it holds no nodes.
void PageMenus::release(MenuNode& node) {
  auto found = m_use.find(node.owner);
  if (found != m_use.end()) {
    Use& held = found->second;
    held.bytes -= std::min(node.charged, held.bytes);
    held.nodes -= std::min<std::size_t>(1, held.nodes);
    if (held.nodes == 0) m_use.erase(found);
  }
  node.charged = 0;
  // A release changes what is on screen even when no node is pending, so flush must still call
  // changes_done.
  m_changed = true;
  schedule();
}

void PageMenus::entries_changed(MenuNode& menu) { queue(menu, &MenuNode::entries_pending); }
void PageMenus::entry_changed(MenuNode& entry) { queue(entry, &MenuNode::entry_pending); }
void PageMenus::state_changed(MenuNode& node) { queue(node, &MenuNode::state_pending); }

// A node joins m_pending only when none of its three flags is set, so it appears at most once per
// flush. Weak pointers let a node that is destroyed before the flush drop out. The
// pointer-to-member picks which flag to set.
void PageMenus::queue(MenuNode& node, bool MenuNode::*flag) {
  if (node.is_closed) return;
  if (!node.entries_pending && !node.entry_pending && !node.state_pending) {
    m_pending.push_back(node.weak_from_this());
  }
  node.*flag = true;
  m_changed = true;
  schedule();
}

void PageMenus::schedule() {
  // Only one flush is posted at a time. The posted task holds a weak pointer, so it does nothing
  // if PageMenus is gone by then.
  if (m_scheduled) return;
  m_scheduled = true;
  // Without a main loop (it has gone) nothing is on screen to update.
  (void)m_core.platform().post([weak = weak_from_this()] {
    if (auto menus = weak.lock()) menus->flush();
  });
}

void PageMenus::flush() {
  // This is cleared first, so changes made while the backend is being told can post another flush.
  m_scheduled = false;
  // The list is moved out, so nodes queued during this flush go into a fresh list.
  const auto pending = std::move(m_pending);
  m_pending.clear();
  std::vector<std::shared_ptr<MenuNode>> live;
  for (const auto& weak : pending) {
    // Locking keeps every node alive through the backend calls. Closed nodes are skipped.
    if (auto node = weak.lock(); node && !node->is_closed) live.push_back(std::move(node));
  }
  // Whole menus first: an entry of a menu built again is already new.
  for (const auto& node : live) {
    if (node->entries_pending) m_backend->entries_changed(*node);
  }
  for (const auto& node : live) {
    // An entry change is reported only for an entry whose parent is not being rebuilt in this
    // flush. A rebuilt menu already shows the new entry, and a parentless node has no menu to
    // update. State changes are reported either way.
    if (node->entry_pending && node->parent != nullptr && !node->parent->entries_pending) {
      m_backend->entry_changed(*node);
    }
    if (node->state_pending) m_backend->state_changed(*node);
  }
  // The flags are cleared only after every call, because the check above reads a parent's
  // entries_pending and that parent may come later in the list.
  for (const auto& node : live) node->entries_pending = node->entry_pending = node->state_pending = false;
  // changes_done runs once per flush, and only if something changed since the last one.
  if (std::exchange(m_changed, false)) m_backend->changes_done();
}

void PageMenus::detach(MenuNode& entry) {
  MenuNode* parent = entry.parent;
  // A node without a parent is left as it is.
  if (parent == nullptr) return;
  auto& list = parent->entries;
  // Keep the node alive while the backend hears of the change.
  std::shared_ptr<MenuNode> keep;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->get() == &entry) {
      keep = *it;
      list.erase(it);
      break;
    }
  }
  // The parent pointer is cleared before the parent is queued, so the entry no longer points into
  // the menu that left it.
  entry.parent = nullptr;
  entries_changed(*parent);
}

Result<> PageMenus::insert(MenuNode& menu, const std::shared_ptr<MenuNode>& entry, std::size_t position) {
  // Positions run from 0 to size, and size means "at the end". The check uses the size before any
  // same-menu move.
  if (position > menu.entries.size()) {
    return make_error("position " + std::to_string(position) + " is out of range: the menu has " +
                      std::to_string(menu.entries.size()) + " entries");
  }
  // Moving an entry within its own menu shifts later indices left once it is removed. In [A,B,C],
  // moving A to 3 finds it at 0, so position becomes 2 and the result is [B,C,A]. Moving C to 0
  // leaves position at 0 and gives [C,A,B].
  if (entry->parent == &menu) {
    const auto at = static_cast<std::size_t>(
        std::find(menu.entries.begin(), menu.entries.end(), entry) - menu.entries.begin());
    if (at < position) --position;
  }
  // An entry taken from another menu leaves it, and that menu is queued as changed. Nesting,
  // cycles and room are not checked here; callers check them first.
  if (entry->parent != nullptr) detach(*entry);
  menu.entries.insert(menu.entries.begin() + static_cast<std::ptrdiff_t>(position), entry);
  entry->parent = &menu;
  entries_changed(menu);
  return {};
}

bool PageMenus::choose(std::uint64_t rid, std::string_view owner) {
  // The handle is looked up only among the given owner's resources, so one page cannot click
  // another page's nodes.
  auto node = m_core.bridge().resources().find<MenuNode>(rid, owner);
  if (!node || node->is_closed || !node->enabled) return false;
  if (node->type != MenuNodeType::Item && node->type != MenuNodeType::Check) return false;
  json payload = {{"id", node->id}, {"rid", node->rid}};
  if (node->type == MenuNodeType::Check) {
    // A check item toggles before the event is built, so the payload carries the new state. The
    // backend hears of it through state_changed.
    node->checked = !node->checked;
    state_changed(*node);
    payload["checked"] = node->checked;
  }
  (void)m_core.platform().emit_to(node->owner, PageEvent{std::string(MENU_EVENT), std::move(payload)});
  return true;
}

namespace {

using builtin::invalid_args;
using builtin::member_problem;

using builtin::handle_value;

Result<std::shared_ptr<MenuNode>> node_from(const BuiltinCall& call, std::string_view name, const json& value) {
  // The value is parsed as a handle and then found only among the calling page's resources. A
  // closed node is reported as missing, just like an unknown handle.
  auto rid = handle_value(call, name, value);
  if (!rid) return std::unexpected(rid.error());
  auto node = call.core.bridge().resources().find<MenuNode>(*rid, call.caller.webview_label);
  if (!node || node->is_closed) return make_error("No menu or menu item with the id " + std::to_string(*rid));
  return node;
}

const json* member(const BuiltinCall& call, std::string_view name) {
  const json& args = call.request.args;
  // When args is not an object, no member is found. A null member is treated the same as one that
  // is absent.
  if (!args.is_object()) return nullptr;
  auto found = args.find(name);
  return found == args.end() || found->is_null() ? nullptr : &*found;
}

Result<std::shared_ptr<MenuNode>> node_arg(const BuiltinCall& call, std::string_view name = "rid") {
  const json* value = member(call, name);
  if (value == nullptr) {
    // An args value that is neither null nor an object gets its own message instead of "is
    // missing".
    if (!call.request.args.is_null() && !call.request.args.is_object()) {
      return make_error(invalid_args(call.request.operation, "expected an object"));
    }
    return make_error(member_problem(call.request.operation, name, "is missing"));
  }
  return node_from(call, name, *value);
}

Result<bool> bool_arg(const BuiltinCall& call, std::string_view name) {
  const json* value = member(call, name);
  // Absence and a wrong type both fail here, so callers that treat the member as optional check
  // whether it is present first.
  if (value == nullptr || !value->is_boolean()) {
    return make_error(member_problem(call.request.operation, name, "must be true or false"));
  }
  return value->get<bool>();
}

Result<std::size_t> position_arg(const BuiltinCall& call) {
  const json* value = member(call, "position");
  // Accepts whole numbers from 0 to MAX_SAFE_INTEGER. A position that is missing or outside that
  // range is refused.
  auto position = value == nullptr ? std::nullopt : builtin::whole_number(*value, 0, builtin::MAX_SAFE_INTEGER);
  if (!position) {
    return make_error(invalid_args(call.request.operation, "\"position\" must be a whole number from 0"));
  }
  return static_cast<std::size_t>(*position);
}

// The entries a call names with "item": one handle or an array of them.
// Each must be able to go into `menu`.
Result<std::vector<std::shared_ptr<MenuNode>>> entries_arg(const BuiltinCall& call, const MenuNode* menu,
                                                          std::string_view name = "item") {
  // With `menu` null the entries are meant for a new container. It cannot sit inside any of them,
  // so only the depth check applies, at level 1.
  const json* value = member(call, name);
  if (value == nullptr) {
    return make_error(member_problem(call.request.operation, name, "is missing"));
  }
  std::vector<std::shared_ptr<MenuNode>> list;
  // A single value is wrapped into a one-element array, so one loop handles both forms.
  const json single = value->is_array() ? json() : *value;
  for (const json& each : value->is_array() ? *value : json::array({single})) {
    auto node = node_from(call, name, each);
    if (!node) return std::unexpected(node.error());
    const std::string which = "The " + std::string(type_name((*node)->type)) + " " + std::to_string((*node)->rid);
    // Only submenus, items, check items and separators may be entries.
    if ((*node)->type == MenuNodeType::Menu) {
      return make_error(which + " is a menu and cannot be an entry of another; make it a submenu");
    }
    // Refuses putting a node into itself or into any menu below it, which would make a cycle in
    // the parent chain.
    if (menu != nullptr && (*node)->contains(*menu)) {
      return make_error(which + " cannot go into " +
                        (node->get() == menu ? std::string("itself") : std::string("a menu inside it")));
    }
    // The menu the entries go into: an existing one, or a new one (1 level).
    if ((menu != nullptr ? menu->level() : 1) + (*node)->height() > MAX_MENU_LEVELS) {
      return make_error(which + " cannot go there: menus nest at most " +
                        std::to_string(MAX_MENU_LEVELS) + " levels deep");
    }
    // The same handle named twice in one call is refused.
    if (std::find(list.begin(), list.end(), *node) != list.end()) {
      return make_error(which + " is named twice");
    }
    list.push_back(*std::move(node));
  }
  return list;
}

Result<std::shared_ptr<MenuNode>> container_arg(const BuiltinCall& call) {
  auto node = node_arg(call);
  if (!node) return node;
  // Used by every operation that needs a container named by "rid". Items, check items and
  // separators are refused.
  if (!(*node)->is_container()) {
    return make_error("The " + std::string(type_name((*node)->type)) + " " + std::to_string((*node)->rid) +
                      " is not a menu or submenu");
  }
  return node;
}

json describe(const MenuNode& node) {
  // The fields follow the kind: text and enabled only for nodes that have text, checked only for
  // check items, accelerator (null when empty) for items and check items, and count of direct
  // entries for containers.
  json out = {{"rid", node.rid}, {"kind", type_name(node.type)}, {"id", node.id}};
  if (node.has_text()) {
    out["text"] = node.text;
    out["enabled"] = node.enabled;
  }
  if (node.type == MenuNodeType::Check) out["checked"] = node.checked;
  if (node.type == MenuNodeType::Item || node.type == MenuNodeType::Check) {
    out["accelerator"] = node.accelerator.empty() ? json() : json(node.accelerator);
  }
  if (node.is_container()) out["count"] = node.entries.size();
  return out;
}

const MenuNode* find_by_id(const MenuNode& menu, std::string_view id) {
  // Searches depth-first in order through every descendant, not the menu itself, and returns the
  // first match. Ids a page sets are not checked for uniqueness here.
  for (const auto& entry : menu.entries) {
    if (entry->id == id) return entry.get();
    if (const MenuNode* found = find_by_id(*entry, id)) return found;
  }
  return nullptr;
}

std::string what(const MenuNode& node) {
  return "The " + std::string(type_name(node.type)) + " " + std::to_string(node.rid);
}

// A text, id or shortcut no longer than MAX_MENU_TEXT.
Result<> short_enough(const BuiltinCall& call, std::string_view name, std::string_view text) {
  // Length is measured in bytes of the string, not in characters.
  if (text.size() <= MAX_MENU_TEXT) return {};
  return make_error(member_problem(call.request.operation, name,
                                   "is " + std::to_string(text.size()) + " bytes long: menu texts, ids and "
                                   "shortcuts are at most " + std::to_string(MAX_MENU_TEXT) + " bytes"));
}

// Whether `count` more entries fit into a menu holding `held`.
Result<> room_for(const std::string& which, std::size_t held, std::size_t count) {
  // held is clamped so the subtraction cannot wrap. A menu two short of the limit accepts 2 more
  // entries and refuses 3.
  if (count <= MAX_MENU_ENTRIES - std::min(held, MAX_MENU_ENTRIES)) return {};
  return make_error(which + " cannot take " + std::to_string(count) + " more entries: a menu or submenu " +
                    "holds at most " + std::to_string(MAX_MENU_ENTRIES) + " (it has " + std::to_string(held) + ")");
}

// A shortcut checked for this system.
Result<std::optional<KeyCombo>> checked_shortcut(PageMenus& menus, const BuiltinCall& call, const std::string& text) {
  // Length is checked first, then syntax and the editing-key rule, then the backend's own check.
  // The backend check runs only when there is a shortcut, so an empty text passes as "none".
  if (auto fits = short_enough(call, "accelerator", text); !fits) return std::unexpected(fits.error());
  auto combo = page_shortcut(text);
  if (!combo) return make_error(invalid_args(call.request.operation, combo.error().message));
  if (*combo) {
    if (auto ok = menus.backend().check_shortcut(**combo); !ok) {
      return make_error(invalid_args(call.request.operation, ok.error().message));
    }
  }
  return combo;
}

Result<std::shared_ptr<const Image>> icon_arg(const BuiltinCall& call, const json& value) {
  // A null value clears the icon. Any other value must be the handle of an image owned by the
  // calling page.
  if (value.is_null()) return std::shared_ptr<const Image>();
  auto rid = handle_value(call, "icon", value);
  if (!rid) return std::unexpected(rid.error());
  auto image = call.core.bridge().resources().find<Image>(*rid, call.caller.webview_label);
  if (!image) return make_error("No image with the id " + std::to_string(*rid));
  return std::shared_ptr<const Image>(image);
}

void create(PageMenus& menus, BuiltinCall& call) {
  const std::string& op = call.request.operation;
  const json& args = call.request.args;
  // Every argument is checked before make is called, so a refused call creates nothing and charges
  // nothing.
  if (!args.is_null() && !args.is_object()) return call.responder.reject(invalid_args(op, "expected an object"));
  auto type = MenuNodeType::Menu;
  if (const json* kind = member(call, "kind")) {
    // "kind" defaults to a menu. Any string other than the five type names, or a value that is not
    // a string, is refused.
    static constexpr MenuNodeType types[] = {MenuNodeType::Menu, MenuNodeType::Submenu, MenuNodeType::Item,
                                             MenuNodeType::Check, MenuNodeType::Separator};
    const auto* found = kind->is_string()
        ? std::find_if(std::begin(types), std::end(types), [&](MenuNodeType t) { return type_name(t) == kind->get<std::string>(); })
        : std::end(types);
    if (found == std::end(types)) {
      return call.responder.reject(invalid_args(op, "\"kind\" must be \"menu\", \"submenu\", \"item\", \"check\" or \"separator\""));
    }
    type = *found;
  }
  const bool item = type == MenuNodeType::Item || type == MenuNodeType::Check;
  const bool container = type == MenuNodeType::Menu || type == MenuNodeType::Submenu;
  const bool titled = item || type == MenuNodeType::Submenu;
  const std::string kind_text = "a " + std::string(type_name(type));
  // Rejects a member that this kind cannot take, such as "checked" on a plain item or "items" on a
  // submenu-less kind. It returns true once it has rejected, so the chain below stops at the first
  // one.
  auto refuse_member = [&](std::string_view name, bool allowed) {
    if (allowed || member(call, name) == nullptr) return false;
    call.responder.reject(invalid_args(op, kind_text + " takes no \"" + std::string(name) + "\""));
    return true;
  };
  if (refuse_member("text", titled) || refuse_member("enabled", titled) ||
      refuse_member("checked", type == MenuNodeType::Check) || refuse_member("accelerator", item) ||
      refuse_member("icon", titled) || refuse_member("items", container)) {
    return;
  }
  std::optional<std::string> id, text;
  // Both members must be strings within MAX_MENU_TEXT bytes. An absent member leaves its optional
  // empty.
  for (auto [name, target] : {std::pair{"id", &id}, std::pair{"text", &text}}) {
    if (const json* value = member(call, name)) {
      if (!value->is_string()) return call.responder.reject(member_problem(op, name, "must be a string"));
      if (auto fits = short_enough(call, name, value->get_ref<const std::string&>()); !fits) {
        return call.responder.reject(fits.error().message);
      }
      *target = value->get<std::string>();
    }
  }
  bool enabled = true, checked = false;
  for (auto [name, target] : {std::pair{"enabled", &enabled}, std::pair{"checked", &checked}}) {
    if (member(call, name) != nullptr) {
      auto flag = bool_arg(call, name);
      if (!flag) return call.responder.reject(flag.error().message);
      *target = *flag;
    }
  }
  std::string accelerator;
  std::optional<KeyCombo> shortcut;
  // An empty accelerator passes as "no shortcut", and then its text is not stored or charged.
  if (const json* value = member(call, "accelerator")) {
    if (!value->is_string()) return call.responder.reject(invalid_args(op, "\"accelerator\" must be a string"));
    accelerator = value->get<std::string>();
    auto combo = checked_shortcut(menus, call, accelerator);
    if (!combo) return call.responder.reject(combo.error().message);
    shortcut = *combo;
  }
  std::shared_ptr<const Image> icon;
  if (const json* value = member(call, "icon")) {
    auto image = icon_arg(call, *value);
    if (!image) return call.responder.reject(image.error().message);
    icon = *image;
  }
  std::vector<std::shared_ptr<MenuNode>> entries;
  // Only containers can get here with "items", since refuse_member turned the others away. Entries
  // may be taken from other menus, and insert moves them.
  if (member(call, "items") != nullptr) {
    auto list = entries_arg(call, nullptr, "items");
    if (!list) return call.responder.reject(list.error().message);
    entries = *std::move(list);
  }
  // A new menu holds nothing yet: its entries fit as they would in it.
  if (auto room = room_for("A new " + std::string(type_name(type)), 0, entries.size()); !room) {
    return call.responder.reject(room.error().message);
  }
  // The id a node gets by default is its handle: at most 16 digits.
  const std::size_t bytes = (id ? id->size() : 16) + text.value_or("").size() + (shortcut ? accelerator.size() : 0);
  if (auto admitted = menus.admit(call.caller.webview_label, 1, bytes); !admitted) {
    return call.responder.reject(admitted.error().message);
  }

  // make charges the default id. recharge below replaces that charge with the bytes of the fields
  // set here.
  auto made = menus.make(type, call.caller);
  if (!made) return call.responder.reject(made.error().message);
  const auto& node = *made;
  if (id) node->id = *id;
  node->text = text.value_or("");
  node->enabled = enabled;
  node->checked = checked;
  node->accelerator = shortcut ? accelerator : std::string();
  node->shortcut = shortcut;
  node->icon = std::move(icon);
  menus.recharge(*node);
  // Each entry goes to the end, in the order given. The entries were checked above, so insert's
  // result is not needed.
  for (const auto& entry : entries) (void)menus.insert(*node, entry, node->entries.size());
  call.responder.resolve(node->rid);
}

// The nodes and bytes of text a default entry makes, itself included.
PageMenus::Use default_use(const DefaultEntry& spec) {
  // Every node is counted with 16 bytes for a default id on top of any given id, and with its
  // accelerator whether or not it parses, so the estimate does not fall short of what
  // build_default charges. A leaf with text "Quit" and accelerator "CmdOrCtrl+Q" counts {1, 31}.
  PageMenus::Use use{1, spec.id.size() + spec.text.size() + spec.accelerator.size() + 16};
  for (const DefaultEntry& entry : spec.entries) {
    const PageMenus::Use inner = default_use(entry);
    use.nodes += inner.nodes;
    use.bytes += inner.bytes;
  }
  return use;
}

Result<std::shared_ptr<MenuNode>> build_default(PageMenus& menus, const DefaultEntry& spec, const Caller& caller) {
  // Builds depth-first, and each node is charged through make and recharge.
  auto made = menus.make(spec.type, caller);
  if (!made) return made;
  const auto& node = *made;
  if (!spec.id.empty()) node->id = spec.id;
  node->text = spec.text;
  node->enabled = spec.enabled;
  node->native_action = spec.native_action;
  // A default accelerator that fails page_shortcut is dropped instead of failing the build. The
  // backend's check_shortcut is not applied here.
  if (auto combo = page_shortcut(spec.accelerator); combo && *combo) {
    node->accelerator = spec.accelerator;
    node->shortcut = *combo;
  }
  menus.recharge(*node);
  for (const DefaultEntry& entry : spec.entries) {
    auto child = build_default(menus, entry, caller);
    // On failure, the children already made keep their handles.
    if (!child) return child;
    (void)menus.insert(*node, *child, node->entries.size());
  }
  return node;
}

using Handler = void (*)(PageMenus&, BuiltinCall&);

// The Window and Help menus: a submenu given a role by the backend.
template <Result<> (MenuBackend::*Set)(const Caller&, MenuNode&)>
void set_submenu_role(PageMenus& menus, BuiltinCall& call) {
  // The template argument picks which backend setter gives the role. Only a submenu is accepted,
  // not a top-level menu or a leaf.
  auto menu = container_arg(call);
  if (!menu) return call.responder.reject(menu.error().message);
  if ((*menu)->type != MenuNodeType::Submenu) return call.responder.reject(what(**menu) + " is not a submenu");
  auto set = (menus.backend().*Set)(call.caller, **menu);
  if (!set) return call.responder.reject(set.error().message);
  call.responder.resolve(nullptr);
}

void add_entries(PageMenus& menus, BuiltinCall& call, std::optional<std::size_t> at) {
  auto menu = container_arg(call);
  if (!menu) return call.responder.reject(menu.error().message);
  auto list = entries_arg(call, menu->get());
  if (!list) return call.responder.reject(list.error().message);
  // With no position given, the entries are appended.
  std::size_t position = at.value_or((*menu)->entries.size());
  // Checked against the size before any move, the same rule insert applies.
  if (position > (*menu)->entries.size()) {
    return call.responder.reject(invalid_args(call.request.operation,
        "position " + std::to_string(position) + " is out of range: the menu has " +
        std::to_string((*menu)->entries.size()) + " entries"));
  }
  // Entries already in this menu only move and add nothing to its count. For [A,B,C], adding [C,
  // D] counts 1 arriving entry.
  const auto arriving = std::count_if(list->begin(), list->end(), [&](const auto& entry) { return entry->parent != menu->get(); });
  if (auto room = room_for(what(**menu), (*menu)->entries.size(), static_cast<std::size_t>(arriving)); !room) {
    return call.responder.reject(room.error().message);
  }
  for (const auto& entry : *list) {
    (void)menus.insert(**menu, entry, position);
    // The next entry follows this one, wherever moving it left it.
    auto& entries = (*menu)->entries;
    // The next entry goes right after the one just placed. Prepending [C, D] to [A,B,C] first
    // gives [C,A,B] with position 1, then [C,D,A,B].
    position = static_cast<std::size_t>(std::find(entries.begin(), entries.end(), entry) - entries.begin()) + 1;
  }
  call.responder.resolve(nullptr);
}

Result<std::shared_ptr<MenuNode>> titled_arg(const BuiltinCall& call) {
  auto node = node_arg(call);
  if (!node) return node;
  // Refuses nodes that carry no text, so text, enabled and icon operations apply only to nodes
  // that have text.
  if (!(*node)->has_text()) return make_error(what(**node) + " has no text");
  return node;
}

Result<std::shared_ptr<MenuNode>> item_arg(const BuiltinCall& call, bool check_only) {
  auto node = node_arg(call);
  if (!node) return node;
  const MenuNodeType type = (*node)->type;
  // With check_only, only check items pass. Without it, plain items pass too, which is what
  // accelerators need.
  if (type != MenuNodeType::Check && (check_only || type != MenuNodeType::Item)) {
    return make_error(what(**node) + (check_only ? " is not a check item" : " is not an item"));
  }
  return node;
}

void install(Bridge& bridge, const std::shared_ptr<PageMenus>& menus, std::string_view op, Handler handler) {
  // Each handler's lambda holds a shared_ptr to the PageMenus, which keeps it alive while the
  // bridge keeps the builtin. That is what the weak pointer in schedule depends on.
  bridge.set_builtin(op, [menus, handler](BuiltinCall& call) { handler(*menus, call); });
}

}  // namespace

void install_page_menus(AppCore& core, std::shared_ptr<MenuBackend> backend) {
  Bridge& bridge = core.bridge();
  // One PageMenus serves every page, and per-page limits come from the webview label.
  auto menus = std::make_shared<PageMenus>(core, std::move(backend));
  install(bridge, menus, "menu.new", create);
  install(bridge, menus, "menu.create_default", [](PageMenus& m, BuiltinCall& call) {
    // The default entries from the backend are wrapped in a bar spec, so the bar itself is counted
    // in the estimate too.
    const DefaultEntry bar{.type = MenuNodeType::Menu, .entries = m.backend().default_menu()};
    const PageMenus::Use needs = default_use(bar);
    // The whole tree is admitted up front, so the page's limits are checked once before any node
    // is made.
    if (auto admitted = m.admit(call.caller.webview_label, needs.nodes, needs.bytes); !admitted) {
      return call.responder.reject(admitted.error().message);
    }
    auto menu = m.make(MenuNodeType::Menu, call.caller);
    if (!menu) return call.responder.reject(menu.error().message);
    for (const DefaultEntry& entry : bar.entries) {
      auto built = build_default(m, entry, call.caller);
      if (!built) {
        // The menu goes; entries made before the refusal stay the page's
        // until its document goes.
        call.core.bridge().resources().close((*menu)->rid);
        return call.responder.reject(built.error().message);
      }
      (void)m.insert(**menu, *built, (*menu)->entries.size());
    }
    call.responder.resolve((*menu)->rid);
  });
  install(bridge, menus, "menu.append", [](PageMenus& m, BuiltinCall& call) { add_entries(m, call, std::nullopt); });
  install(bridge, menus, "menu.prepend", [](PageMenus& m, BuiltinCall& call) { add_entries(m, call, 0); });
  install(bridge, menus, "menu.insert", [](PageMenus& m, BuiltinCall& call) {
    auto position = position_arg(call);
    if (!position) return call.responder.reject(position.error().message);
    add_entries(m, call, *position);
  });
  install(bridge, menus, "menu.remove", [](PageMenus& m, BuiltinCall& call) {
    auto menu = container_arg(call);
    if (!menu) return call.responder.reject(menu.error().message);
    auto item = node_arg(call, "item");
    if (!item) return call.responder.reject(item.error().message);
    // Only a direct entry can be removed this way. The detached node stays a live handle and can
    // be inserted again.
    if ((*item)->parent != menu->get()) {
      return call.responder.reject(what(**item) + " is not in the " + std::string(type_name((*menu)->type)) + " " +
                                   std::to_string((*menu)->rid));
    }
    m.detach(**item);
    call.responder.resolve(nullptr);
  });
  install(bridge, menus, "menu.remove_at", [](PageMenus& m, BuiltinCall& call) {
    auto menu = container_arg(call);
    if (!menu) return call.responder.reject(menu.error().message);
    auto position = position_arg(call);
    if (!position) return call.responder.reject(position.error().message);
    // Unlike insertion, the size itself is out of range here, because there must be an entry at
    // the position.
    if (*position >= (*menu)->entries.size()) {
      return call.responder.reject(invalid_args(call.request.operation,
          "position " + std::to_string(*position) + " is out of range: the menu has " +
          std::to_string((*menu)->entries.size()) + " entries"));
    }
    // The copy keeps the entry alive past detach, so its rid can still be read for the reply.
    auto entry = (*menu)->entries[*position];
    m.detach(*entry);
    call.responder.resolve(entry->rid);
  });
  install(bridge, menus, "menu.get", [](PageMenus&, BuiltinCall& call) {
    auto menu = container_arg(call);
    if (!menu) return call.responder.reject(menu.error().message);
    auto id = builtin::string_arg(call, "id");
    if (!id) return call.responder.reject(id.error().message);
    // Searches the whole subtree, not only direct entries, and resolves null when nothing matches.
    const MenuNode* found = find_by_id(**menu, *id);
    call.responder.resolve(found ? describe(*found) : json());
  });
  install(bridge, menus, "menu.items", [](PageMenus&, BuiltinCall& call) {
    auto menu = container_arg(call);
    if (!menu) return call.responder.reject(menu.error().message);
    json list = json::array();
    // Lists direct entries only, in menu order.
    for (const auto& entry : (*menu)->entries) list.push_back(describe(*entry));
    call.responder.resolve(std::move(list));
  });
  install(bridge, menus, "menu.popup", [](PageMenus& m, BuiltinCall& call) {
    auto menu = container_arg(call);
    if (!menu) return call.responder.reject(menu.error().message);
    const json* x = member(call, "x");
    const json* y = member(call, "y");
    std::optional<std::pair<double, double>> at;
    // Either both coordinates are given or neither is. Without them, `at` stays empty, which the
    // message describes as the pointer's position.
    if (x != nullptr || y != nullptr) {
      auto cx = builtin::coordinate_arg(call, "x");
      auto cy = builtin::coordinate_arg(call, "y");
      if (x == nullptr || y == nullptr || !cx || !cy) {
        return call.responder.reject(invalid_args(call.request.operation,
            "\"x\" and \"y\" must both be numbers, or both left out for the pointer's position"));
      }
      at = std::pair<double, double>{*cx, *cy};
    }
    auto shown = m.backend().popup(call.caller, **menu, at);
    if (!shown) return call.responder.reject(shown.error().message);
    call.responder.resolve(nullptr);
  });
  install(bridge, menus, "menu.set_as_app_menu", [](PageMenus& m, BuiltinCall& call) {
    auto menu = container_arg(call);
    if (!menu) return call.responder.reject(menu.error().message);
    // Only a top-level menu can be the app menu, not a submenu.
    if ((*menu)->type != MenuNodeType::Menu) return call.responder.reject(what(**menu) + " is not a menu");
    auto set = m.backend().set_as_app_menu(call.caller, **menu);
    if (!set) return call.responder.reject(set.error().message);
    call.responder.resolve(nullptr);
  });
  install(bridge, menus, "menu.set_as_window_menu", [](PageMenus& m, BuiltinCall& call) {
    auto menu = container_arg(call);
    if (!menu) return call.responder.reject(menu.error().message);
    if ((*menu)->type != MenuNodeType::Menu) return call.responder.reject(what(**menu) + " is not a menu");
    auto label = builtin::optional_string_arg(call, "label");
    if (!label) return call.responder.reject(label.error().message);
    // With no "label" given, the menu goes to the calling page's own window.
    auto set = m.backend().set_as_window_menu(call.caller, **menu, label->value_or(call.caller.window_label));
    if (!set) return call.responder.reject(set.error().message);
    call.responder.resolve(nullptr);
  });
  install(bridge, menus, "menu.set_as_windows_menu", set_submenu_role<&MenuBackend::set_as_windows_menu>);
  install(bridge, menus, "menu.set_as_help_menu", set_submenu_role<&MenuBackend::set_as_help_menu>);
  install(bridge, menus, "menu.text", [](PageMenus&, BuiltinCall& call) {
    auto node = titled_arg(call);
    if (!node) return call.responder.reject(node.error().message);
    call.responder.resolve((*node)->text);
  });
  install(bridge, menus, "menu.set_text", [](PageMenus& m, BuiltinCall& call) {
    auto node = titled_arg(call);
    if (!node) return call.responder.reject(node.error().message);
    auto text = builtin::string_arg(call, "text");
    if (!text) return call.responder.reject(text.error().message);
    // The size and the limit are checked before the text changes, so a refused call leaves the
    // node as it was.
    if (auto fits = short_enough(call, "text", *text); !fits) return call.responder.reject(fits.error().message);
    const MenuNode& held = **node;
    if (auto admitted = m.admit_change(held, held.id.size() + text->size() + held.accelerator.size()); !admitted) {
      return call.responder.reject(admitted.error().message);
    }
    (*node)->text = *std::move(text);
    // recharge charges the new text, and entry_changed has the backend redraw this entry.
    m.recharge(**node);
    m.entry_changed(**node);
    call.responder.resolve(nullptr);
  });
  install(bridge, menus, "menu.is_enabled", [](PageMenus&, BuiltinCall& call) {
    auto node = titled_arg(call);
    if (!node) return call.responder.reject(node.error().message);
    call.responder.resolve((*node)->enabled);
  });
  install(bridge, menus, "menu.set_enabled", [](PageMenus& m, BuiltinCall& call) {
    auto node = titled_arg(call);
    if (!node) return call.responder.reject(node.error().message);
    auto enabled = bool_arg(call, "enabled");
    if (!enabled) return call.responder.reject(enabled.error().message);
    (*node)->enabled = *enabled;
    // Enabled is reported as a state change, not an entry change.
    m.state_changed(**node);
    call.responder.resolve(nullptr);
  });
  install(bridge, menus, "menu.is_checked", [](PageMenus&, BuiltinCall& call) {
    auto node = item_arg(call, true);
    if (!node) return call.responder.reject(node.error().message);
    call.responder.resolve((*node)->checked);
  });
  install(bridge, menus, "menu.set_checked", [](PageMenus& m, BuiltinCall& call) {
    auto node = item_arg(call, true);
    if (!node) return call.responder.reject(node.error().message);
    auto checked = bool_arg(call, "checked");
    if (!checked) return call.responder.reject(checked.error().message);
    (*node)->checked = *checked;
    // This sets the value without toggling it and emits no MENU_EVENT; choose is the path that
    // does both.
    m.state_changed(**node);
    call.responder.resolve(nullptr);
  });
  install(bridge, menus, "menu.set_accelerator", [](PageMenus& m, BuiltinCall& call) {
    auto node = item_arg(call, false);
    if (!node) return call.responder.reject(node.error().message);
    // A missing or null accelerator becomes an empty text, and checked_shortcut turns that into
    // "no shortcut", which clears it.
    const json* value = member(call, "accelerator");
    if (value != nullptr && !value->is_string()) {
      return call.responder.reject(invalid_args(call.request.operation, "\"accelerator\" must be a string or null"));
    }
    const std::string text = value ? value->get<std::string>() : std::string();
    auto combo = checked_shortcut(m, call, text);
    if (!combo) return call.responder.reject(combo.error().message);
    const MenuNode& held = **node;
    // The accelerator counts toward the byte limit only when it parses to a shortcut, which
    // matches what is then stored.
    if (auto admitted = m.admit_change(held, held.id.size() + held.text.size() + (*combo ? text.size() : 0)); !admitted) {
      return call.responder.reject(admitted.error().message);
    }
    (*node)->accelerator = *combo ? text : std::string();
    (*node)->shortcut = *combo;
    m.recharge(**node);
    m.entry_changed(**node);
    call.responder.resolve(nullptr);
  });
  install(bridge, menus, "menu.set_icon", [](PageMenus& m, BuiltinCall& call) {
    auto node = titled_arg(call);
    if (!node) return call.responder.reject(node.error().message);
    const json* value = member(call, "icon");
    // A missing or null "icon" clears the icon. The icon does not count toward the byte limit, so
    // no recharge follows.
    auto icon = icon_arg(call, value ? *value : json());
    if (!icon) return call.responder.reject(icon.error().message);
    (*node)->icon = *icon;
    m.entry_changed(**node);
    call.responder.resolve(nullptr);
  });
}

}  // namespace quilby::shell
