// The built-in operations that need AppKit: windows, web views and the
// well-known directories. Window operations act on the caller's window, or on
// the window named by the argument "label". Sizes and positions are in
// logical pixels (points; multiply by the scale factor for device pixels);
// positions are on the screen, from the top-left corner of the first screen
// (AppKit counts from its bottom-left corner: every y is turned over here).
#include "shell/builtins.hpp"
#include "shell/cocoa/cocoa_platform.hpp"
#include "shell/cocoa/operations.hpp"
#include "objc/foundation.hpp"

#include <array>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace quilby::shell::cocoa {

namespace {

using nlohmann::json;
using objc::Bool;
using objc::Point;
using objc::Rect;
using objc::send;

constinit objc::ClassRef screen_class{"NSScreen"};
constinit objc::ClassRef event_class{"NSEvent"};
constinit objc::ClassRef file_manager_class{"NSFileManager"};

constinit objc::Selector count_selector{"count"};
constinit objc::Selector object_at_index_selector{"objectAtIndex:"};
constinit objc::Selector screens_selector{"screens"};
constinit objc::Selector screen_selector{"screen"};
constinit objc::Selector frame_selector{"frame"};
constinit objc::Selector backing_scale_factor_selector{"backingScaleFactor"};
constinit objc::Selector localized_name_selector{"localizedName"};
constinit objc::Selector mouse_location_selector{"mouseLocation"};
constinit objc::Selector content_view_selector{"contentView"};
constinit objc::Selector superview_selector{"superview"};
constinit objc::Selector convert_rect_to_screen_selector{"convertRectToScreen:"};
constinit objc::Selector convert_rect_to_view_selector{"convertRect:toView:"};
constinit objc::Selector style_mask_selector{"styleMask"};
constinit objc::Selector is_miniaturized_selector{"isMiniaturized"};
constinit objc::Selector is_zoomed_selector{"isZoomed"};
constinit objc::Selector is_key_window_selector{"isKeyWindow"};
constinit objc::Selector is_visible_selector{"isVisible"};
constinit objc::Selector level_selector{"level"};
constinit objc::Selector title_selector{"title"};
constinit objc::Selector zoom_selector{"zoom:"};
constinit objc::Selector set_frame_display_selector{"setFrame:display:"};
constinit objc::Selector is_flipped_selector{"isFlipped"};
constinit objc::Selector bounds_selector{"bounds"};
constinit objc::Selector effective_appearance_selector{"effectiveAppearance"};
constinit objc::Selector best_match_selector{"bestMatchFromAppearancesWithNames:"};
constinit objc::Selector default_manager_selector{"defaultManager"};
constinit objc::Selector url_for_directory_selector{
    "URLForDirectory:inDomain:appropriateForURL:create:error:"};
constinit objc::Selector path_selector{"path"};
constinit objc::Selector home_directory_selector{"homeDirectoryForCurrentUser"};

// NSWindowStyleMask.
constexpr unsigned long STYLE_TITLED = 1;
constexpr unsigned long STYLE_CLOSABLE = 2;
constexpr unsigned long STYLE_MINIATURIZABLE = 4;
constexpr unsigned long STYLE_RESIZABLE = 8;
constexpr unsigned long STYLE_FULL_SCREEN = 1ul << 14;

json size_json(double width, double height) { return json{{"width", width}, {"height", height}}; }
json point_json(double x, double y) { return json{{"x", x}, {"y", y}}; }

std::string text_of(id string) { return objc::ns_string_to_text(string).value_or(""); }

// Copies NSScreen's screens array into a vector in the array's own order; the first element is the
// screen that flip_height and window.primary_monitor rely on, and an empty array gives an empty
// vector.
std::vector<id> screens() {
  std::vector<id> list;
  id array = send(screen_class.require(), screens_selector);
  const auto n = send<unsigned long>(array, count_selector);
  for (unsigned long i = 0; i < n; ++i) list.push_back(send<id, unsigned long>(array, object_at_index_selector, i));
  return list;
}

// The height the y axis is turned over against: that of the first screen
// (the one with the menu bar), whose bottom-left corner is AppKit's origin.
double flip_height() {
  const auto list = screens();
  // With no screens the flip height is 0, so every y is simply negated rather than failing.
  return list.empty() ? 0.0 : send<Rect>(list.front(), frame_selector).size.height;
}

// The top-left corner of an AppKit screen rectangle, counted from the top.
json top_left(const Rect& rect) {
  // Worked example: with a first screen 900 high and a rectangle at AppKit y 100 and 400 high, the
  // top edge sits at AppKit y 500, so the top-left y counted from the top is 900 - 500 = 400.
  return point_json(rect.origin.x, flip_height() - (rect.origin.y + rect.size.height));
}

json monitor_json(id screen) {
  // A nil screen, as from a window that is on no screen, gives JSON null instead of an object.
  if (!screen) return nullptr;
  const Rect frame = send<Rect>(screen, frame_selector);
  // The screen's name is there from 10.15 (GNUstep has none).
  json name = nullptr;
  // The selector is checked before it is sent, so an AppKit without localizedName leaves the name
  // null instead of receiving an unknown message; an unreadable name also stays null.
  if (objc::responds_to(screen, localized_name_selector)) {
    if (auto text = objc::ns_string_to_text(send(screen, localized_name_selector))) name = *text;
  }
  return json{{"name", name},
              {"position", top_left(frame)},
              {"size", size_json(frame.size.width, frame.size.height)},
              {"scale_factor", send<double>(screen, backing_scale_factor_selector)}};
}

// The window a call is about: "label" when given, else the caller's.
Result<const WindowEntry*> target_window(CocoaPlatform& platform, const BuiltinCall& call) {
  auto label = builtin::optional_string_arg(call, "label");
  // An error from reading the argument is passed on unchanged; the outer Result carries the error,
  // the inner optional whether "label" was given at all.
  if (!label) return std::unexpected(label.error());
  const std::string& name = label->has_value() ? **label : call.caller.window_label;
  const WindowEntry* entry = platform.find(name);
  // A label whose entry has no window is treated like an unknown label; the name is JSON-quoted in
  // the message, so an empty label shows as two quotes.
  if (!entry || !entry->window) return make_error("No window with the label " + json(name).dump());
  return entry;
}

using WindowRead = std::function<Result<json>(const WindowEntry&)>;

// Each registered operation resolves its target window, runs `read` inside an autorelease pool,
// and rejects with the message of whichever step failed; `platform` is captured by reference, so
// it must outlive the bridge that keeps this builtin.
void add_window_op(CocoaPlatform& platform, std::string_view op, WindowRead read) {
  platform.core().bridge().set_builtin(op, [&platform, read = std::move(read)](BuiltinCall& call) {
    objc::AutoreleasePool pool;
    auto entry = target_window(platform, call);
    if (!entry) return call.responder.reject(entry.error().message);
    auto value = read(**entry);
    if (!value) return call.responder.reject(value.error().message);
    call.responder.resolve(*std::move(value));
  });
}

void add_flag(CocoaPlatform& platform, std::string_view op, std::function<bool(id window)> flag) {
  // A flag only reads the window; the result is always a JSON boolean.
  add_window_op(platform, op, [flag = std::move(flag)](const WindowEntry& entry) -> Result<json> {
    return json(flag(entry.window.get()));
  });
}

unsigned long style_of(id window) { return send<unsigned long>(window, style_mask_selector); }

bool yes(id receiver, SEL selector) { return objc::is_yes(send<Bool>(receiver, selector)); }

// The window's content: its web view, else its content view.
id content_of(const WindowEntry& e) {
  // A window without a web view reports on its content view, so the inner size and position still
  // have a value.
  return e.webview ? e.webview.get() : send(e.window.get(), content_view_selector);
}

// A view's rectangle in its window's coordinates.
Rect rect_in_window(id view) {
  const Rect frame = send<Rect>(view, frame_selector);
  id superview = send(view, superview_selector);
  // A view with no superview is taken to be the content view, whose frame is already in window
  // coordinates.
  if (!superview) return frame;
  // Converting to a nil view gives the rectangle in the window's base coordinates, which the inner
  // position then converts to the screen.
  return send<Rect, Rect, id>(superview, convert_rect_to_view_selector, frame, nullptr);
}

}  // namespace

void install_window_reads(CocoaPlatform& platform) {
  add_window_op(platform, "window.scale_factor", [](const WindowEntry& e) -> Result<json> {
    return json(send<double>(e.window.get(), backing_scale_factor_selector));
  });
  add_window_op(platform, "window.inner_size", [](const WindowEntry& e) -> Result<json> {
    // The inner size is the content's frame, so the title bar and borders of the outer frame are
    // left out.
    const Rect frame = send<Rect>(content_of(e), frame_selector);
    return size_json(frame.size.width, frame.size.height);
  });
  add_window_op(platform, "window.outer_size", [](const WindowEntry& e) -> Result<json> {
    const Rect frame = send<Rect>(e.window.get(), frame_selector);
    return size_json(frame.size.width, frame.size.height);
  });
  add_window_op(platform, "window.inner_position", [](const WindowEntry& e) -> Result<json> {
    const Rect in_window = rect_in_window(content_of(e));
    // Window coordinates go to AppKit screen coordinates first, and only then is y turned over
    // against the first screen by top_left.
    return top_left(send<Rect, Rect>(e.window.get(), convert_rect_to_screen_selector, in_window));
  });
  add_window_op(platform, "window.outer_position", [](const WindowEntry& e) -> Result<json> {
    return top_left(send<Rect>(e.window.get(), frame_selector));
  });
  // Full screen is read from the style mask bit rather than from any state kept here.
  add_flag(platform, "window.is_fullscreen", [](id w) { return (style_of(w) & STYLE_FULL_SCREEN) != 0; });
  add_flag(platform, "window.is_minimized", [](id w) { return yes(w, is_miniaturized_selector); });
  add_flag(platform, "window.is_maximized", [](id w) { return yes(w, is_zoomed_selector); });
  add_flag(platform, "window.is_focused", [](id w) { return yes(w, is_key_window_selector); });
  add_flag(platform, "window.is_decorated", [](id w) { return (style_of(w) & STYLE_TITLED) != 0; });
  add_flag(platform, "window.is_resizable", [](id w) { return (style_of(w) & STYLE_RESIZABLE) != 0; });
  // AppKit zooms only resizable windows.
  add_flag(platform, "window.is_maximizable", [](id w) { return (style_of(w) & STYLE_RESIZABLE) != 0; });
  add_flag(platform, "window.is_minimizable", [](id w) { return (style_of(w) & STYLE_MINIATURIZABLE) != 0; });
  add_flag(platform, "window.is_closable", [](id w) { return (style_of(w) & STYLE_CLOSABLE) != 0; });
  add_flag(platform, "window.is_visible", [](id w) { return yes(w, is_visible_selector); });
  // An AppKit window cannot be disabled as a whole.
  add_flag(platform, "window.is_enabled", [](id) { return true; });
  // Any level above the normal level, which is 0, counts as always on top, so floating and higher
  // levels are all true.
  add_flag(platform, "window.is_always_on_top", [](id w) { return send<long>(w, level_selector) > 0; });
  add_window_op(platform, "window.title", [](const WindowEntry& e) -> Result<json> {
    return json(text_of(send(e.window.get(), title_selector)));
  });
  // The target window is still looked up, so an unknown label is rejected, but the answer comes
  // from the application's appearance, not from that window.
  add_window_op(platform, "window.theme", [&platform](const WindowEntry&) -> Result<json> {
    // The application's appearance (10.14); a system without one is light.
    id app = platform.application();
    if (!objc::responds_to(app, effective_appearance_selector)) return json("light");
    id appearance = send(app, effective_appearance_selector);
    if (!objc::responds_to(appearance, best_match_selector)) return json("light");
    const std::array<id, 2> names{ns_string("NSAppearanceNameAqua"), ns_string("NSAppearanceNameDarkAqua")};
    // Anything other than the dark name, including a nil match, gives "light".
    const std::string best = text_of(send<id, id>(appearance, best_match_selector, objc::make_array(names)));
    return json(best == "NSAppearanceNameDarkAqua" ? "dark" : "light");
  });
  add_window_op(platform, "window.current_monitor", [](const WindowEntry& e) -> Result<json> {
    return monitor_json(send(e.window.get(), screen_selector));
  });
  add_window_op(platform, "window.activity_name", [](const WindowEntry&) -> Result<json> {
    // These reject only after the window lookup, so an unknown label reports the missing window
    // first.
    return make_error("The operation window.activity_name is only available on mobile platforms");
  });
  add_window_op(platform, "window.scene_identifier", [](const WindowEntry&) -> Result<json> {
    return make_error("The operation window.scene_identifier is only available on mobile platforms");
  });
  add_window_op(platform, "window.toggle_maximize", [](const WindowEntry& e) -> Result<json> {
    // The frame before zooming, by window: AppKit's own way back (zoom: of a
    // zoomed window) is not kept by every AppKit (GNUstep's compares the
    // frame with one the window manager has since moved by a pixel).
    static std::map<std::string, Rect, std::less<>> unzoomed;
    id window = e.window.get();
    auto saved = unzoomed.find(e.label);
    // Trace: an unzoomed window gets its frame saved under its label and is zoomed; the next call
    // finds it zoomed with a saved frame, restores that frame and forgets it. A window zoomed by
    // other means has no saved frame, so it goes through zoom: and nothing is saved.
    if (yes(window, is_zoomed_selector) && saved != unzoomed.end()) {
      send<void, Rect, Bool>(window, set_frame_display_selector, saved->second, objc::to_bool(true));
      unzoomed.erase(saved);
    } else {
      if (!yes(window, is_zoomed_selector)) unzoomed[e.label] = send<Rect>(window, frame_selector);
      send<void, id>(window, zoom_selector, nullptr);
    }
    return json(nullptr);
  });
}

void install_display_reads(CocoaPlatform& platform) {
  Bridge& bridge = platform.core().bridge();
  bridge.set_builtin("window.available_monitors", [](BuiltinCall& call) {
    objc::AutoreleasePool pool;
    json list = json::array();
    // The monitors come in the same order as NSScreen's screens array.
    for (id screen : screens()) list.push_back(monitor_json(screen));
    call.responder.resolve(std::move(list));
  });
  bridge.set_builtin("window.primary_monitor", [](BuiltinCall& call) {
    objc::AutoreleasePool pool;
    const auto list = screens();
    // The primary monitor is the first screen, or null when there are none.
    call.responder.resolve(list.empty() ? json(nullptr) : monitor_json(list.front()));
  });
  bridge.set_builtin("window.monitor_from_point", [](BuiltinCall& call) {
    // Both coordinates are required numbers; the first missing or wrong one rejects before any
    // screen is read.
    auto x = builtin::number_arg(call, "x");
    if (!x) return call.responder.reject(x.error().message);
    auto y = builtin::number_arg(call, "y");
    if (!y) return call.responder.reject(y.error().message);
    objc::AutoreleasePool pool;
    const double height = flip_height();
    for (id screen : screens()) {
      const Rect g = send<Rect>(screen, frame_selector);
      // Each screen's top edge is flipped against the first screen, so a screen placed above the
      // first one gets a negative top.
      const double top = height - (g.origin.y + g.size.height);
      // The ranges are half-open: on a screen at x 0 that is 1440 wide, x 1440 belongs to the next
      // screen, not to this one.
      if (*x >= g.origin.x && *x < g.origin.x + g.size.width && *y >= top && *y < top + g.size.height) {
        return call.responder.resolve(monitor_json(screen));
      }
    }
    // A point that lies on no screen resolves to null rather than rejecting.
    call.responder.resolve(nullptr);
  });
  bridge.set_builtin("window.cursor_position", [](BuiltinCall& call) {
    objc::AutoreleasePool pool;
    const Point at = send<Point>(event_class.require(), mouse_location_selector);
    // mouseLocation counts from AppKit's bottom-left origin; with a first screen 900 high, a mouse
    // at y 100 is reported at y 800.
    call.responder.resolve(point_json(at.x, flip_height() - at.y));
  });
}

namespace {

// The web view of the caller, or of the window named by "label".
void add_webview_op(CocoaPlatform& platform, std::string_view op,
                    std::function<Result<json>(const WindowEntry&)> read) {
  add_window_op(platform, op, [read = std::move(read)](const WindowEntry& e) -> Result<json> {
    // A window without a web view rejects with its label quoted, before `read` runs.
    if (!e.webview) return make_error("The window " + json(e.label).dump() + " has no web view");
    return read(e);
  });
}

}  // namespace

void install_webview_ops(CocoaPlatform& platform) {
  add_webview_op(platform, "webview.position", [](const WindowEntry& e) -> Result<json> {
    // From the top-left corner of the window's content view.
    id content = send(e.window.get(), content_view_selector);
    id view = e.webview.get();
    Rect rect = send<Rect>(view, bounds_selector);
    // The bounds are converted into the content view's coordinates unless the web view is the
    // content view itself, in which case its own bounds origin is used.
    if (view != content) rect = send<Rect, Rect, id>(view, convert_rect_to_view_selector, rect, content);
    // In a flipped content view y already grows downward, so the converted origin is the top-left
    // corner as it stands.
    if (objc::is_yes(send<Bool>(content, is_flipped_selector))) return point_json(rect.origin.x, rect.origin.y);
    const Rect area = send<Rect>(content, bounds_selector);
    // Otherwise y is turned over within the content: with content 600 high and a web view at y 0
    // that is 500 high, the top-left y is 600 - 500 = 100.
    return point_json(rect.origin.x, area.size.height - (rect.origin.y + rect.size.height));
  });
  add_webview_op(platform, "webview.size", [](const WindowEntry& e) -> Result<json> {
    // The size is the web view's frame in its superview's units, not its bounds.
    const Rect frame = send<Rect>(e.webview.get(), frame_selector);
    return size_json(frame.size.width, frame.size.height);
  });
  // The web views are made without the inspector (as on Linux).
  add_webview_op(platform, "webview.toggle_devtools", [](const WindowEntry&) -> Result<json> {
    // This always rejects, whatever the window.
    return make_error("The developer tools are turned off in this program");
  });
}

namespace {

// NSSearchPathDirectory, in the user's domain (NSUserDomainMask).
constexpr unsigned long LIBRARY = 5;
constexpr unsigned long DOCUMENTS = 9;
constexpr unsigned long DESKTOP = 12;
constexpr unsigned long CACHES = 13;
constexpr unsigned long APPLICATION_SUPPORT = 14;
constexpr unsigned long DOWNLOADS = 15;
constexpr unsigned long MOVIES = 17;
constexpr unsigned long MUSIC = 18;
constexpr unsigned long PICTURES = 19;
constexpr unsigned long SHARED_PUBLIC = 21;
constexpr unsigned long USER_DOMAIN = 1;

// The system's folder, or nothing when it has none of that kind.
std::optional<std::string> system_directory(unsigned long which) {
  id manager = send(file_manager_class.require(), default_manager_selector);
  // The folder is asked for without creating it and without an error out-pointer, so a failure
  // shows only as a nil URL.
  id url = send<id, unsigned long, unsigned long, id, Bool, id*>(
      manager, url_for_directory_selector, which, USER_DOMAIN, nullptr, objc::to_bool(false), nullptr);
  if (!url) return std::nullopt;
  auto path = objc::ns_string_to_text(send(url, path_selector));
  // An empty path is treated the same as no folder.
  if (!path || path->empty()) return std::nullopt;
  return path;
}

std::optional<std::string> home_directory() {
  // homeDirectoryForCurrentUser is there from 10.12 (GNUstep has none).
  id manager = send(file_manager_class.require(), default_manager_selector);
  // The selector is checked first; when it is missing or its path cannot be read, HOME is used,
  // and an empty HOME counts as unset.
  if (objc::responds_to(manager, home_directory_selector)) {
    if (auto path = objc::ns_string_to_text(send(send(manager, home_directory_selector), path_selector))) return path;
  }
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home);
  return std::nullopt;
}

std::string joined(std::string base, std::string_view name) {
  // A slash is added only when missing: "/a" and "/a/" both join "b" as "/a/b"; an empty name
  // leaves the base with a trailing slash.
  if (!base.ends_with('/')) base += '/';
  return base + std::string(name);
}

// Names map to the user-domain folders; "config" and "data" share Application Support, and the
// app_ names append `identifier` to their base and return at once. When that base is missing,
// `path` is still empty and the "has no" error below is returned.
Result<std::string> base_directory(std::string_view name, const std::string& identifier) {
  std::optional<std::string> path;
  if (name == "home") path = home_directory();
  else if (name == "config" || name == "data") path = system_directory(APPLICATION_SUPPORT);
  else if (name == "cache") path = system_directory(CACHES);
  else if (name == "temp") {
    const char* temp = std::getenv("TMPDIR");
    // The temporary folder never fails: an unset or empty TMPDIR falls back to "/tmp".
    path = std::string(temp && *temp ? temp : "/tmp");
  }
  else if (name == "state" || name == "runtime" || name == "templates") path = std::nullopt;
  else if (name == "desktop") path = system_directory(DESKTOP);
  else if (name == "documents") path = system_directory(DOCUMENTS);
  else if (name == "downloads") path = system_directory(DOWNLOADS);
  else if (name == "music") path = system_directory(MUSIC);
  else if (name == "pictures") path = system_directory(PICTURES);
  else if (name == "public") path = system_directory(SHARED_PUBLIC);
  else if (name == "videos") path = system_directory(MOVIES);
  else if (name == "app_config" || name == "app_data") {
    if (auto base = system_directory(APPLICATION_SUPPORT)) return joined(*base, identifier);
  } else if (name == "app_cache") {
    if (auto base = system_directory(CACHES)) return joined(*base, identifier);
  } else if (name == "app_log") {
    if (auto base = system_directory(LIBRARY)) return joined(joined(*base, "Logs"), identifier);
  } else {
    // An unknown name rejects with the full list of accepted names, so a caller can see what is
    // valid.
    return make_error("Unknown directory " + json(std::string(name)).dump() +
                      "; known: home, config, data, cache, state, runtime, temp, desktop, "
                      "documents, downloads, music, pictures, public, templates, videos, "
                      "app_config, app_data, app_cache, app_log");
  }
  // State, runtime and templates always end here, as do folders the system does not return.
  if (!path) return make_error("This system has no " + std::string(name) + " directory");
  return *path;
}

}  // namespace

void install_directories(CocoaPlatform& platform) {
  platform.core().bridge().set_builtin("path.resolve_directory", [](BuiltinCall& call) {
    // The "directory" argument must be a string; the identifier comes from the core's settings on
    // every call, so it is not fixed when the builtin is installed.
    auto name = builtin::string_arg(call, "directory");
    if (!name) return call.responder.reject(name.error().message);
    objc::AutoreleasePool pool;
    auto path = base_directory(*name, call.core.context().settings.identifier);
    if (!path) return call.responder.reject(path.error().message);
    call.responder.resolve(*path);
  });
}

}  // namespace quilby::shell::cocoa
