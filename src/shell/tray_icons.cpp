/*
 * Implements the tray.* bridge operations: each builtin checks its JSON arguments, finds the
 * caller's icon by handle through the resource table, updates a field and tells the backend
 * through TrayIcon::changed. A process-wide map from id to raw TrayIcon pointer is the id
 * registry. tray.new enters an icon only after it is shown and has a handle, and forget() removes
 * it on close or destruction. tray_picture shrinks each picture with an alpha-weighted box filter
 * before the backend sees it. The map has no lock, so these calls stay on the main thread as the
 * header requires.
 */
#include "shell/tray_icons.hpp"

#include "shell/builtins.hpp"
#include "shell/core.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace quilby::shell {

namespace {

using nlohmann::json;

// The live icons by id. An icon is entered once tray.new has given it its
// handle, and forgotten when it closes.
std::map<std::string, TrayIcon*, std::less<>>& icons_by_id() {
  // The map holds plain pointers; the shared_ptr goes to the resource table in tray.new.
  // std::less<> lets lookups use a string_view without building a std::string.
  static std::map<std::string, TrayIcon*, std::less<>> icons;
  return icons;
}

std::unexpected<Error> text_too_long(const BuiltinCall& call, std::string_view name) {
  return make_error(builtin::member_problem(call.request.operation, name,
                                            "is longer than " + std::to_string(MAX_TRAY_TEXT) + " bytes"));
}

// A member of the arguments; null when missing or null.
const json* member(const BuiltinCall& call, std::string_view name) {
  const json& args = call.request.args;
  if (!args.is_object()) return nullptr;
  auto found = args.find(name);
  // A member set to null counts as missing, so {"title": null} gives the same empty title as
  // leaving it out.
  return found == args.end() || found->is_null() ? nullptr : &*found;
}

Result<std::shared_ptr<TrayIcon>> icon_arg(const BuiltinCall& call) {
  const json* rid = member(call, "rid");
  // A rid that is not a whole number from 1 to MAX_SAFE_INTEGER (0, negative, fractional, a
  // string) gets the invalid-arguments message. A valid number that names no icon, or another
  // page's icon, gets "No tray icon". The lookup is scoped by the caller's web view label.
  if (auto n = rid == nullptr ? std::nullopt : builtin::whole_number(*rid, 1, builtin::MAX_SAFE_INTEGER)) {
    const auto id = static_cast<std::uint64_t>(*n);
    if (auto icon = call.core.bridge().resources().find<TrayIcon>(id, call.caller.webview_label)) return icon;
    return make_error("No tray icon with the id " + std::to_string(id));
  }
  return make_error(builtin::invalid_args(call.request.operation, "\"rid\" must be a tray icon's handle"));
}

Result<bool> flag_arg(const BuiltinCall& call, std::string_view name) {
  const json* value = member(call, name);
  // Missing or null fails here, unlike text_arg. tray.new skips absent flags before calling this.
  if (value == nullptr || !value->is_boolean()) {
    return make_error(builtin::member_problem(call.request.operation, name, "must be true or false"));
  }
  return value->get<bool>();
}

// An optional text: a string of at most MAX_TRAY_TEXT bytes, or null for
// none.
Result<std::string> text_arg(const BuiltinCall& call, std::string_view name) {
  const json* value = member(call, name);
  if (value == nullptr) return std::string();
  if (!value->is_string()) {
    return make_error(builtin::member_problem(call.request.operation, name, "must be a string or null"));
  }
  // The length is checked through a reference, so an oversized string is rejected without being
  // copied.
  if (value->get_ref<const std::string&>().size() > MAX_TRAY_TEXT) return text_too_long(call, name);
  return value->get<std::string>();
}

// An icon's id, required.
Result<std::string> id_arg(const BuiltinCall& call) {
  auto id = builtin::string_arg(call, "id");
  // Unlike text_arg, the id is required; string_arg's own error passes through unchanged.
  if (id && id->size() > MAX_TRAY_TEXT) return text_too_long(call, "id");
  return id;
}

// The picture a call names, made small for the tray; null for none.
Result<std::shared_ptr<const ImageData>> picture_member(const BuiltinCall& call, std::string_view name) {
  // Absent or null yields a null pointer, which set_picture takes as no picture.
  if (member(call, name) == nullptr) return std::shared_ptr<const ImageData>();
  auto image = image_arg(call, name);
  if (!image) return std::unexpected(image.error());
  return std::make_shared<const ImageData>(tray_picture((*image)->data()));
}

Result<std::shared_ptr<MenuNode>> menu_member(const BuiltinCall& call) {
  const json* value = member(call, "menu");
  if (value == nullptr) return std::shared_ptr<MenuNode>();
  std::shared_ptr<MenuNode> menu;
  if (auto n = builtin::whole_number(*value, 1, builtin::MAX_SAFE_INTEGER)) {
    menu = call.core.bridge().resources().find<MenuNode>(static_cast<std::uint64_t>(*n),
                                                         call.caller.webview_label);
  }
  // Every failure gets the same message: not a number, unknown, closed, or a node that is not a
  // Menu. dump() echoes the JSON as sent, e.g. "No menu with the id \"x\"".
  if (!menu || menu->is_closed || menu->type != MenuNodeType::Menu) {
    return make_error("No menu with the id " + value->dump());
  }
  return menu;
}

using Setter = std::function<Result<>(BuiltinCall&, TrayIcon&)>;

void add_setter(Bridge& bridge, std::string_view op, Setter set) {
  // Every setter shares this shape: find the caller's icon, apply the change, reject with the
  // first error's message, otherwise resolve with null.
  bridge.set_builtin(op, [set = std::move(set)](BuiltinCall& call) {
    auto icon = icon_arg(call);
    if (!icon) return call.responder.reject(icon.error().message);
    if (auto done = set(call, **icon); !done) return call.responder.reject(done.error().message);
    call.responder.resolve(nullptr);
  });
}

// A flag setter: reads `name`, stores it in `field`, and tells the backend.
void add_flag_setter(Bridge& bridge, std::string_view op, std::string_view name, bool TrayIcon::*field,
                     TrayChange change) {
  add_setter(bridge, op, [name, field, change](BuiltinCall& call, TrayIcon& icon) -> Result<> {
    auto flag = flag_arg(call, name);
    if (!flag) return std::unexpected(flag.error());
    // The field is stored before the backend is told, so changed() can read the new value from the
    // icon.
    icon.*field = *flag;
    icon.changed(change);
    return {};
  });
}

// A text setter: reads `name`, stores it in `field`, and tells the backend.
void add_text_setter(Bridge& bridge, std::string_view op, std::string_view name,
                     std::string TrayIcon::*field, TrayChange change) {
  add_setter(bridge, op, [name, field, change](BuiltinCall& call, TrayIcon& icon) -> Result<> {
    auto text = text_arg(call, name);
    if (!text) return std::unexpected(text.error());
    icon.*field = std::move(*text);
    icon.changed(change);
    return {};
  });
}

}  // namespace

// Worked example: a 1000x500 picture gives a longer side of 1000, scaled(1000) = (256000+500)/1000
// = 256 and scaled(500) = (128000+500)/1000 = 128. For 10000x1 the short side rounds to 0, which
// is lifted to 1.
ImageData tray_picture(const ImageData& image) {
  const std::uint32_t sw = image.width, sh = image.height;
  const std::uint32_t longer = std::max(sw, sh);
  if (longer <= MAX_TRAY_PICTURE_SIDE) return image;
  auto scaled = [&](std::uint32_t side) {
    const std::uint64_t n = (std::uint64_t{side} * MAX_TRAY_PICTURE_SIDE + longer / 2) / longer;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(n, 1));
  };
  ImageData out;
  out.width = scaled(sw);
  out.height = scaled(sh);
  const std::uint32_t dw = out.width, dh = out.height;
  out.rgba.resize(std::size_t{dw} * dh * 4);
  // Column x of the result covers [cut[x], cut[x + 1]) of the picture's
  // columns; never empty, as dw <= sw.
  std::vector<std::uint32_t> cut(dw + 1);
  // With sw = 1000 and dw = 256: cut[1] = 3 and cut[2] = 7, so boxes are 3 or 4 columns wide, and
  // cut[dw] = sw closes the last one. Rows are split the same way through top and bottom.
  for (std::uint32_t x = 0; x <= dw; ++x) cut[x] = static_cast<std::uint32_t>(std::uint64_t{x} * sw / dw);
  // Per output column of the current output row: premultiplied red, green and blue, then alpha.
  // Each pixel adds up to 255*255, and 64 bits keeps sums over large boxes from overflowing.
  std::vector<std::uint64_t> sum(std::size_t{dw} * 4);
  for (std::uint32_t y = 0; y < dh; ++y) {
    const auto top = static_cast<std::uint32_t>(std::uint64_t{y} * sh / dh);
    const auto bottom = static_cast<std::uint32_t>(std::uint64_t{y + 1} * sh / dh);
    std::fill(sum.begin(), sum.end(), 0);
    for (std::uint32_t row = top; row < bottom; ++row) {
      // The boxes tile the row contiguously, so one pointer walks the whole input row left to
      // right across all output columns.
      const std::uint8_t* pixel = image.rgba.data() + std::size_t{row} * sw * 4;
      std::uint64_t* total = sum.data();
      for (std::uint32_t x = 0; x < dw; ++x, total += 4) {
        for (std::uint32_t n = cut[x + 1] - cut[x]; n > 0; --n, pixel += 4) {
          const std::uint32_t alpha = pixel[3];
          total[0] += pixel[0] * alpha;
          total[1] += pixel[1] * alpha;
          total[2] += pixel[2] * alpha;
          total[3] += alpha;
        }
      }
    }
    std::uint8_t* target = out.rgba.data() + std::size_t{y} * dw * 4;
    for (std::uint32_t x = 0; x < dw; ++x, target += 4) {
      const std::uint64_t count = std::uint64_t{bottom - top} * (cut[x + 1] - cut[x]);
      const std::uint64_t alpha = sum[x * 4 + 3];
      for (int c = 0; c < 3; ++c) {
        // Colour is the alpha-weighted mean, rounded. Red 200 at alpha 255 beside red 0 at alpha 0
        // gives 51000/255 = 200, so a transparent neighbour does not darken the result. A fully
        // transparent box gets colour 0.
        target[c] = alpha == 0 ? 0 : static_cast<std::uint8_t>((sum[x * 4 + c] + alpha / 2) / alpha);
      }
      // Alpha is the plain mean over the box, rounded: 255 and 0 over two pixels give (255+1)/2 =
      // 128.
      target[3] = static_cast<std::uint8_t>((alpha + count / 2) / count);
    }
  }
  return out;
}

TrayIcon::TrayIcon(AppCore& core, std::string id, std::string owner)
    : core(core), id(std::move(id)), owner(std::move(owner)) {}

TrayIcon::~TrayIcon() { forget(); }

void TrayIcon::forget() {
  // The entry is erased only when it points to this object, so an icon that was never entered, or
  // was already forgotten, cannot remove another live icon's entry under the same id.
  if (auto named = icons_by_id().find(id); named != icons_by_id().end() && named->second == this) {
    icons_by_id().erase(named);
  }
}

void TrayIcon::closed() {
  // The id is released before the backend tears the icon down; the destructor calls forget() again
  // and then finds nothing to erase.
  forget();
  hide();
}

std::shared_ptr<MenuNode> TrayIcon::menu_entry(std::uint64_t handle) const {
  if (!menu || menu->is_closed) return nullptr;
  // Other handles are looked up among the owner page's resources and count only while open and
  // inside this icon's menu.
  if (handle == 0) return menu;
  auto node = core.bridge().resources().find<MenuNode>(handle, owner);
  return node && !node->is_closed && menu->contains(*node) ? node : nullptr;
}

void TrayIcon::clicked(std::string_view button, int x, int y) {
  // The rid lets the page match the event to the handle that tray.new returned.
  json payload = {{"id", id}, {"rid", rid}, {"button", button}, {"x", x}, {"y", y}};
  (void)core.platform().emit_to(owner, PageEvent{std::string(TRAY_EVENT), std::move(payload)});
}

void install_tray_icons(AppCore& core, std::shared_ptr<TrayBackend> backend) {
  Bridge& bridge = core.bridge();
  // next numbers generated ids for the life of this builtin, across all pages.
  bridge.set_builtin("tray.new", [backend, next = std::uint64_t{0}](BuiltinCall& call) mutable {
    const json& args = call.request.args;
    // Null arguments are accepted, and every member then takes its default: a generated id, empty
    // texts, no menu, default flags.
    if (!args.is_null() && !args.is_object()) {
      return call.responder.reject(builtin::invalid_args(call.request.operation, "expected an object"));
    }
    auto id = text_arg(call, "id");
    auto title = text_arg(call, "title");
    auto tooltip = text_arg(call, "tooltip");
    auto menu = menu_member(call);
    // All four are read before any is checked; the first failure in the order id, title, tooltip,
    // menu is reported.
    for (const Error* error : {id ? nullptr : &id.error(), title ? nullptr : &title.error(),
                               tooltip ? nullptr : &tooltip.error(), menu ? nullptr : &menu.error()}) {
      if (error != nullptr) return call.responder.reject(error->message);
    }
    // With no id, name starts empty and becomes "tray-1"; if a page already chose "tray-1", the
    // loop moves on to "tray-2". A non-empty id never enters the loop, so a page's own choice is
    // never renamed.
    std::string name = *id;
    while (name.empty() || (id->empty() && icons_by_id().contains(name))) name = "tray-" + std::to_string(++next);
    if (icons_by_id().contains(name)) {
      return call.responder.reject("A tray icon with the id " + json(name).dump() + " exists already");
    }
    // The limit is checked after the id, so a duplicate id is reported as such even when the limit
    // is reached.
    if (icons_by_id().size() >= MAX_TRAY_ICONS) {
      return call.responder.reject("There are " + std::to_string(MAX_TRAY_ICONS) +
                                   " tray icons already, the most the shell shows at once");
    }
    // From here the backend icon exists but is neither shown nor registered; a rejection below
    // drops this pointer to it.
    auto icon = backend->make_icon(call.core, name, call.caller.webview_label);
    icon->title = std::move(*title);
    icon->tooltip = std::move(*tooltip);
    icon->menu = *menu;
    // A flag is overwritten only when present, and a present non-boolean such as "visible": "yes"
    // rejects the whole call.
    for (auto [flag, target] : {std::pair{"visible", &icon->visible}, std::pair{"icon_as_template", &icon->as_template},
                                std::pair{"show_menu_on_left_click", &icon->menu_on_left_click}}) {
      if (member(call, flag) == nullptr) continue;
      auto value = flag_arg(call, flag);
      if (!value) return call.responder.reject(value.error().message);
      *target = *value;
    }
    // A page with no room, or gone already, gets nothing shown at all.
    if (auto room = call.core.bridge().resources().check_room(call.caller, icon->kind(), 0); !room) {
      return call.responder.reject(room.error().message);
    }
    // The picture last among the arguments: making it small is the most
    // work, done only for a call that is otherwise good.
    auto picture = picture_member(call, "icon");
    if (!picture) return call.responder.reject(picture.error().message);
    // The default folder is set before the first picture is handed to the backend.
    if (auto folder = icon->set_icon_folder(""); !folder) return call.responder.reject(folder.error().message);
    if (auto shown = icon->set_picture(*picture); !shown) return call.responder.reject(shown.error().message);
    // show() runs only after the picture is set, in the order the backend's contract asks for.
    if (auto shown = icon->show(); !shown) return call.responder.reject(shown.error().message);
    // The icon gets a handle only once shown. Its registry entry comes last, so a rejection
    // anywhere above leaves the name unregistered.
    auto rid = call.core.bridge().resources().add(icon, call.caller);
    if (!rid) return call.responder.reject(rid.error().message);
    icon->rid = *rid;
    icons_by_id().emplace(name, icon.get());
    call.responder.resolve(json{{"rid", icon->rid}, {"id", name}});
  });
  // An icon by id, among the caller's own.
  auto find = [](const BuiltinCall& call, const std::string& id) -> TrayIcon* {
    auto found = icons_by_id().find(id);
    return found != icons_by_id().end() && found->second->owner == call.caller.webview_label ? found->second
                                                                                             : nullptr;
  };
  bridge.set_builtin("tray.get_by_id", [find](BuiltinCall& call) {
    auto id = id_arg(call);
    if (!id) return call.responder.reject(id.error().message);
    TrayIcon* icon = find(call, *id);
    call.responder.resolve(icon ? json(icon->rid) : json());
  });
  bridge.set_builtin("tray.remove_by_id", [find](BuiltinCall& call) {
    auto id = id_arg(call);
    if (!id) return call.responder.reject(id.error().message);
    TrayIcon* icon = find(call, *id);
    // Closing through the resource table leads to closed(), which releases the id.
    if (icon) call.core.bridge().resources().close(icon->rid);
    call.responder.resolve(icon != nullptr);
  });
  add_setter(bridge, "tray.set_icon", [](BuiltinCall& call, TrayIcon& icon) -> Result<> {
    auto picture = picture_member(call, "icon");
    if (!picture) return std::unexpected(picture.error());
    return icon.set_picture(*picture);
  });
  add_flag_setter(bridge, "tray.set_icon_as_template", "as_template", &TrayIcon::as_template,
                  TrayChange::as_template);
  // The picture is set before the flag, so if set_picture fails neither changes.
  add_setter(bridge, "tray.set_icon_with_as_template", [](BuiltinCall& call, TrayIcon& icon) -> Result<> {
    auto flag = flag_arg(call, "as_template");
    if (!flag) return std::unexpected(flag.error());
    auto picture = picture_member(call, "icon");
    if (!picture) return std::unexpected(picture.error());
    if (auto shown = icon.set_picture(*picture); !shown) return shown;
    icon.as_template = *flag;
    icon.changed(TrayChange::as_template);
    return {};
  });
  add_setter(bridge, "tray.set_menu", [](BuiltinCall& call, TrayIcon& icon) -> Result<> {
    auto menu = menu_member(call);
    if (!menu) return std::unexpected(menu.error());
    icon.menu = *menu;
    icon.changed(TrayChange::menu);
    return {};
  });
  add_flag_setter(bridge, "tray.set_show_menu_on_left_click", "show", &TrayIcon::menu_on_left_click,
                  TrayChange::menu_on_left_click);
  add_setter(bridge, "tray.set_temp_dir_path", [](BuiltinCall& call, TrayIcon& icon) -> Result<> {
    auto path = text_arg(call, "path");
    if (!path) return std::unexpected(path.error());
    // Missing or null gives an empty path, meaning the default folder; a non-empty path must start
    // with "/".
    if (!path->empty() && !path->starts_with('/')) {
      return make_error(builtin::member_problem(call.request.operation, "path", "must be an absolute path"));
    }
    return icon.set_icon_folder(*path);
  });
  add_text_setter(bridge, "tray.set_title", "title", &TrayIcon::title, TrayChange::title);
  add_text_setter(bridge, "tray.set_tooltip", "tooltip", &TrayIcon::tooltip, TrayChange::tooltip);
  add_flag_setter(bridge, "tray.set_visible", "visible", &TrayIcon::visible, TrayChange::visible);
}

void tray_menus_changed() {
  for (const auto& [id, icon] : icons_by_id()) {
    // Icons without a menu are not told.
    if (icon->menu) icon->changed(TrayChange::menu);
  }
}

void close_tray_icons() {
  std::vector<TrayIcon*> icons;
  // The pointers are copied first because closed() erases from the map, which would invalidate an
  // iterator over it.
  for (const auto& [id, icon] : icons_by_id()) icons.push_back(icon);
  for (TrayIcon* icon : icons) icon->closed();
}

std::size_t live_tray_icon_count() { return icons_by_id().size(); }

}  // namespace quilby::shell
