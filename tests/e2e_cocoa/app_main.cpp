// The entry of the Cocoa backend's end-to-end program: the application as it
// ships, with what the tests read written as JSON lines to the file named by
// QUILBY_E2E_COCOA_RECORD:
//   - every call the WebKit stand-ins take: {"class", "selector", "args"};
//   - each window as AppKit reports it once shown:
//     {"seam": "window", "title", "content": [w, h], "min": [w, h], "released_when_closed"};
//   - the main menu as AppKit holds it once installed: {"seam": "main-menu", "menus": [...]}.
// With QUILBY_E2E_COCOA_MACOS=10.15 or 11.0 the stand-ins answer as that
// system does (no selector newer than it); by default as 11.3. With QUILBY_E2E_COCOA_TERMINATE_FROM_TASK=1,
// once the window is shown a timer of the main thread's run loop sends the
// application terminate: (what the Dock's Quit does): a quit asked while the
// loop serves its run loop, with no event to follow.
// QUILBY_E2E_COCOA_CONTROL names a FIFO the tests write JSON lines to, each
// acting as WebKit on the main thread:
//   {"op": "script-message", "body", "main_frame", "protocol", "host", "port", "url"}
// hands the bridge's handler a script message (deliver_script_message); the
// line {"seam": "no-handler"} is recorded when there is none;
//   {"op": "device-token", "bytes": [...]}, {"op": "registration-failure",
//   "description": text or null}, {"op": "notification", "user_info": {...}}
// call the application delegate as the system does (push_stand_ins.hpp);
//   {"op": "navigation-action", "url", "target": "main"|"sub"|"none", "method"},
//   {"op": "new-window", "url"}, {"op": "terminate"}, {"op": "commit", "url"}, {"op": "scheme-task", "url"},
//   {"op": "navigation-response", "url", "headers": {...}, "can_show"},
//   {"op": "panel", "kind": "alert"|"confirm"|"prompt"|"media-capture", "message", "default"} (after {"seam": "panel-opening"}),
//   {"op": "download", "suggested", "content", "fail", "url", "announced", "unfinished"} (then
//   {"seam": "download-done"}; the response announces "announced" bytes, the content's length when
//   absent; an "unfinished" one is left running, its content written)
//   {"op": "menu-perform", "path": [i, ...]}: performActionForItemAtIndex: on the
//   main menu's item at that path ({"seam": "no-menu"} when there is none)
// act as WebKit on the web view's delegates ({"seam": "no-delegate"} when
// the delegate lacks the method).
// Pop-up menus and file inputs:
//   - each page menu about to open as a pop-up menu:
//     {"seam": "popup", "at": [x, y] (view coordinates), "flipped", "bounds": [w, h], "menus": [...]};
//   - {"op": "popup-items"} writes {"seam": "popup-items", "open", "rects": [[x, y, w, h], ...]}:
//     whether the last pop-up menu is open on screen, and where its items are then, in
//     X's coordinates (from the top-left corner of the screen);
//   - each open panel about to run: {"seam": "open-panel", "files", "directories", "multiple"};
//   - {"op": "open-panel", "multiple", "directories"} clicks a file input, as WebKit
//     asks the UI delegate then ({"seam": "open-panel-done"} once the delegate returned).
// Menu rows carry "image": {"size": [w, h], "pixels": [w, h], "first": [r, g, b, a]}
// for an item with an image (the first pixel as the image's bitmap holds it).
// Tray icons and a single instance (status_bar_stand_ins.hpp): with
// QUILBY_E2E_COCOA_STATUS_ITEM=old the stand-in status items have no button
// (the older API);
//   {"op": "status-item-click", "index", "button": "left"|"right"|"middle"},
//   {"op": "status-item-choose", "index", "path": [i, ...]} act as the user on
//   the stand-in status bar ({"seam": "no-status-item"} when there is no such
//   item or entry); {"op": "hide-windows"} orders every window out, and
//   {"op": "reopen"} calls applicationShouldHandleReopen:hasVisibleWindows:
//   as the Dock does; each is followed by {"seam": "done", "op"}.

#include "lib/app.hpp"
#include "objc/classes.hpp"
#include "objc/encoding.hpp"
#include "objc/foundation.hpp"
#include "objc/loader.hpp"
#include "objc/main_thread.hpp"
#include "objc/runtime.hpp"
#include "shell/cocoa/stand_ins/open_panel_stand_ins.hpp"
#include "shell/cocoa/stand_ins/push_stand_ins.hpp"
#include "shell/cocoa/stand_ins/status_bar_stand_ins.hpp"
#include "shell/cocoa/stand_ins/webkit_stand_ins.hpp"
#include "shell/cocoa/test_seams.hpp"
#include "shell/cocoa/cocoa_platform.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>
#include <fstream>
#include <thread>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using nlohmann::json;
using quilby::objc::send;

std::FILE* record_file = nullptr;

void write(const json& line) {
  if (record_file == nullptr) return;
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), record_file);
  std::fflush(record_file);
}

std::string text_of(id string) { return quilby::objc::ns_string_to_text(string).value_or(""); }

// -- Pop-up menus and file inputs ----------------------------------------------

json describe_image(id image) {
  using quilby::objc::Size;
  const Size size = send<Size>(image, sel_registerName("size"));
  json out{{"size", {size.width, size.height}}};
  id reps = send(image, sel_registerName("representations"));
  if (send<unsigned long>(reps, sel_registerName("count")) == 0) return out;
  id rep = send<id, unsigned long>(reps, sel_registerName("objectAtIndex:"), 0);
  out["pixels"] = {send<long>(rep, sel_registerName("pixelsWide")), send<long>(rep, sel_registerName("pixelsHigh"))};
  if (const auto* data = reinterpret_cast<const unsigned char*>(send<char*>(rep, sel_registerName("bitmapData")))) {
    out["first"] = {data[0], data[1], data[2], data[3]};
  }
  return out;
}

// The last page menu opened as a pop-up menu (kept: never released).
id last_popup = nullptr;

void describe_popup_items() {
  using quilby::objc::Rect;
  json rects = json::array();
  id menu = last_popup;
  // GNUstep draws a menu with an NSMenuView in a window of its own.
  id view = menu ? send(menu, sel_registerName("menuRepresentation")) : nullptr;
  id window = view ? send(view, sel_registerName("window")) : nullptr;
  // Open: shown as a context menu (GNUstep's transient form of the menu).
  const bool open = window && quilby::objc::is_yes(send<quilby::objc::Bool>(menu, sel_registerName("isTransient"))) &&
                    quilby::objc::is_yes(send<quilby::objc::Bool>(window, sel_registerName("isVisible")));
  if (open) {
    id screens = send(objc_getClass("NSScreen"), sel_registerName("screens"));
    const Rect screen = send<Rect>(send<id, unsigned long>(screens, sel_registerName("objectAtIndex:"), 0),
                                   sel_registerName("frame"));
    const Rect frame = send<Rect>(window, sel_registerName("frame"));
    const auto n = send<long>(menu, sel_registerName("numberOfItems"));
    for (long i = 0; i < n; ++i) {
      Rect r = send<Rect, long>(view, sel_registerName("rectOfItemAtIndex:"), i);
      r = send<Rect, Rect, id>(view, sel_registerName("convertRect:toView:"), r, nullptr);
      const double x = frame.origin.x + r.origin.x;
      const double y = screen.size.height - (frame.origin.y + r.origin.y + r.size.height);
      rects.push_back({x, y, r.size.width, r.size.height});
    }
  }
  write({{"seam", "popup-items"}, {"open", open}, {"rects", rects}});
}

json describe_menu(id menu);

void observe_popups_and_panels() {
  namespace cocoa = quilby::shell::cocoa;
  cocoa::observe_popups([](id menu, id view, quilby::objc::Point at) {
    quilby::objc::AutoreleasePool pool;
    if (menu != last_popup) {
      quilby::objc::retain(menu);
      if (last_popup != nullptr) quilby::objc::release(last_popup);
      last_popup = menu;
    }
    const auto bounds = send<quilby::objc::Rect>(view, sel_registerName("bounds"));
    write({{"seam", "popup"},
           {"at", {at.x, at.y}},
           {"flipped", quilby::objc::is_yes(send<quilby::objc::Bool>(view, sel_registerName("isFlipped")))},
           {"bounds", {bounds.size.width, bounds.size.height}},
           {"menus", describe_menu(menu)}});
  });
  cocoa::observe_open_panels([](id panel) {
    const auto yes = [panel](const char* name) {
      return quilby::objc::is_yes(send<quilby::objc::Bool>(panel, sel_registerName(name)));
    };
    write({{"seam", "open-panel"},
           {"files", yes("canChooseFiles")},
           {"directories", yes("canChooseDirectories")},
           {"multiple", yes("allowsMultipleSelection")}});
  });
}


json describe_menu(id menu) {
  static const SEL item_array = sel_registerName("itemArray");
  static const SEL count = sel_registerName("count");
  static const SEL object_at = sel_registerName("objectAtIndex:");
  static const SEL title = sel_registerName("title");
  static const SEL key = sel_registerName("keyEquivalent");
  static const SEL mask = sel_registerName("keyEquivalentModifierMask");
  static const SEL action = sel_registerName("action");
  static const SEL target = sel_registerName("target");
  static const SEL separator = sel_registerName("isSeparatorItem");
  static const SEL enabled = sel_registerName("isEnabled");
  static const SEL submenu = sel_registerName("submenu");
  json items = json::array();
  id array = send(menu, item_array);
  const auto n = send<unsigned long>(array, count);
  for (unsigned long i = 0; i < n; ++i) {
    id item = send<id, unsigned long>(array, object_at, i);
    if (quilby::objc::is_yes(send<quilby::objc::Bool>(item, separator))) {
      items.push_back({{"separator", true}});
      continue;
    }
    SEL item_action = send<SEL>(item, action);
    id item_target = send(item, target);
    json row{{"title", text_of(send(item, title))},
             {"key", text_of(send(item, key))},
             {"mask", send<unsigned long>(item, mask)},
             {"action", item_action ? sel_getName(item_action) : ""},
             {"target", item_target ? object_getClassName(item_target) : ""},
             {"enabled", quilby::objc::is_yes(send<quilby::objc::Bool>(item, enabled))}};
    if (id image = send(item, sel_registerName("image"))) row["image"] = describe_image(image);
    if (id sub = send(item, submenu)) {
      row["submenu"] = describe_menu(sub);
      row["submenu_title"] = text_of(send(sub, title));
    }
    items.push_back(std::move(row));
  }
  return items;
}

void describe_window(id window) {
  using quilby::objc::Rect;
  using quilby::objc::Size;
  static const SEL frame = sel_registerName("frame");
  static const SEL content_rect = sel_registerName("contentRectForFrameRect:");
  static const SEL min_size = sel_registerName("contentMinSize");
  static const SEL title = sel_registerName("title");
  static const SEL released = sel_registerName("isReleasedWhenClosed");
  const Rect content = send<Rect, Rect>(window, content_rect, send<Rect>(window, frame));
  const Size min = send<Size>(window, min_size);
  write({{"seam", "window"},
         {"title", text_of(send(window, title))},
         {"content", {content.size.width, content.size.height}},
         {"min", {min.width, min.height}},
         {"released_when_closed", quilby::objc::is_yes(send<quilby::objc::Bool>(window, released))}});
}

// -- The user's input, download notices and printing ------------------------
//   {"op": "page-print", "main_frame"}: the page's print() posting to the
//   shell's print handler ({"seam": "no-handler"} when there is none; then
//   {"seam": "page-print-returned"} once the handler has returned);
//   {"op": "describe-window"}: {"seam": "window-views", "webview": [x, y, w, h]
//   (in the content view, AppKit's y upwards), "content": [w, h], "texts":
//   [label texts], "buttons": [titles]} read from the window's views;
//   {"op": "press-button", "title"}: performClick: on the window's button of
//   that title, then {"seam": "button-pressed"} ({"seam": "no-button"} when
//   there is none). GNUstep's performClick: runs the run loop a moment (the
//   button's highlight), in which later commands may already run: wait for
//   the seam.
// "Open folder" reports {"seam": "open-folder", "path", "shown"}.
// Each input of the user's that reached the page's policies (a click, key
// press or touch in the web view) reports {"seam": "page-input"}.

void collect_views(id view, json& texts, json& buttons) {
  static const SEL subviews = sel_registerName("subviews");
  static const SEL count = sel_registerName("count");
  static const SEL object_at = sel_registerName("objectAtIndex:");
  static const SEL string_value = sel_registerName("stringValue");
  static const SEL title = sel_registerName("title");
  if (quilby::objc::is_kind_of(view, objc_getClass("NSButton"))) {
    buttons.push_back(text_of(send(view, title)));
  } else if (quilby::objc::is_kind_of(view, objc_getClass("NSTextField"))) {
    texts.push_back(text_of(send(view, string_value)));
  }
  id children = send(view, subviews);
  const auto n = send<unsigned long>(children, count);
  for (unsigned long i = 0; i < n; ++i) {
    collect_views(send<id, unsigned long>(children, object_at, i), texts, buttons);
  }
}

id find_button(id view, const std::string& wanted) {
  static const SEL subviews = sel_registerName("subviews");
  static const SEL count = sel_registerName("count");
  static const SEL object_at = sel_registerName("objectAtIndex:");
  static const SEL title = sel_registerName("title");
  if (quilby::objc::is_kind_of(view, objc_getClass("NSButton")) && text_of(send(view, title)) == wanted) {
    return view;
  }
  id children = send(view, subviews);
  const auto n = send<unsigned long>(children, count);
  for (unsigned long i = 0; i < n; ++i) {
    if (id found = find_button(send<id, unsigned long>(children, object_at, i), wanted)) return found;
  }
  return nullptr;
}

id main_window() {
  id app = send(objc_getClass("NSApplication"), sel_registerName("sharedApplication"));
  id windows = send(app, sel_registerName("windows"));
  const auto n = send<unsigned long>(windows, sel_registerName("count"));
  for (unsigned long i = 0; i < n; ++i) {
    id window = send<id, unsigned long>(windows, sel_registerName("objectAtIndex:"), i);
    if (text_of(send(window, sel_registerName("title"))) == "Quilby Portal") return window;
  }
  return nullptr;
}

// The page's print() from the main frame (the timer's user info non-nil) or a
// sub-frame.
void fire_page_print(id, SEL, id timer) {
  quilby::objc::AutoreleasePool pool;
  id main_frame = send(timer, sel_registerName("userInfo"));
  // Once: the panel's loop would fire a timer still running again.
  send<void>(timer, sel_registerName("invalidate"));
  quilby::shell::cocoa::ScriptMessage message;
  message.handler = "quilbyPrint";
  message.main_frame = main_frame != nullptr;
  message.protocol = "http";
  message.host = "127.0.0.1";
  message.port = 47801;
  message.url = "http://127.0.0.1:47801/";
  if (!quilby::shell::cocoa::deliver_script_message(message)) write({{"seam", "no-handler"}});
  write({{"seam", "page-print-returned"}});
}

bool act_on_input(const json& command) {
  using quilby::objc::Rect;
  namespace cocoa = quilby::shell::cocoa;
  const std::string op = command.value("op", "");
  if (op == "page-print") {
    // From a timer of the run loop, as a page's script runs, not inside a
    // task of the control FIFO: GNUstep serves no task posted meanwhile while
    // one runs, and the print sheet runs a loop of its own there.
    static const Class trigger = quilby::objc::define_class(
        "QuilbyE2EPrintTrigger", quilby::objc::ns_object_class(),
        {quilby::objc::method<&fire_page_print>("firePagePrint:")});
    static const quilby::objc::Owned object = quilby::objc::Owned::adopt(
        send(send(trigger, sel_registerName("alloc")), sel_registerName("init")));
    // One timer, in the modal-panel mode too: a page may print while the
    // panel is up.
    id timer = send<id, double, id, SEL, id, quilby::objc::Bool>(
        objc_getClass("NSTimer"), sel_registerName("timerWithTimeInterval:target:selector:userInfo:repeats:"),
        0.0, object.get(), sel_registerName("firePagePrint:"),
        command.value("main_frame", true) ? object.get() : nullptr, quilby::objc::to_bool(false));
    id run_loop = send(objc_getClass("NSRunLoop"), sel_registerName("currentRunLoop"));
    for (const char* mode : {"NSDefaultRunLoopMode", "NSModalPanelRunLoopMode"}) {
      send<void, id, id>(run_loop, sel_registerName("addTimer:forMode:"), timer,
                         quilby::objc::make_string(mode));
    }
    return true;
  }
  if (op == "describe-window") {
    id window = main_window();
    id content = send(window, sel_registerName("contentView"));
    id webview = window != nullptr ? cocoa::window_web_view(window) : nullptr;
    const Rect area = send<Rect>(content, sel_registerName("bounds"));
    const Rect frame = send<Rect, Rect, id>(webview, sel_registerName("convertRect:toView:"),
                                            send<Rect>(webview, sel_registerName("bounds")), content);
    json texts = json::array();
    json buttons = json::array();
    if (content != nullptr) collect_views(content, texts, buttons);
    write({{"seam", "window-views"},
           {"webview", {frame.origin.x, frame.origin.y, frame.size.width, frame.size.height}},
           {"content", {area.size.width, area.size.height}},
           {"texts", texts},
           {"buttons", buttons}});
    return true;
  }
  if (op == "press-button") {
    id window = main_window();
    id button = window != nullptr
                    ? find_button(send(window, sel_registerName("contentView")), command.value("title", ""))
                    : nullptr;
    if (button == nullptr) {
      write({{"seam", "no-button"}});
    } else {
      send<void, id>(button, sel_registerName("performClick:"), nullptr);
      write({{"seam", "button-pressed"}, {"title", command.value("title", "")}});
    }
    return true;
  }
  return false;
}

void act(const json& command) {
  const std::string op = command.value("op", "");
  if (op == "device-token") {
    quilby::shell::cocoa::report_device_token(command["bytes"].get<std::vector<std::uint8_t>>());
    return;
  }
  if (op == "registration-failure") {
    const json& description = command["description"];
    quilby::shell::cocoa::report_registration_failure(
        description.is_string() ? std::optional<std::string>(description.get<std::string>())
                                : std::nullopt);
    return;
  }
  if (op == "notification") {
    quilby::shell::cocoa::report_remote_notification(command["user_info"]);
    return;
  }
  namespace cocoa = quilby::shell::cocoa;
  if (op == "navigation-action") {
    cocoa::NavigationAction action;
    action.url = command.value("url", "");
    const std::string target = command.value("target", "main");
    action.target = target == "none"  ? cocoa::NavigationAction::Target::none
                    : target == "sub" ? cocoa::NavigationAction::Target::sub_frame
                                      : cocoa::NavigationAction::Target::main_frame;
    action.method = command.value("method", "GET");
    action.navigation_type = command.value("navigation_type", -1L);
    if (!cocoa::decide_navigation_action(action)) write({{"seam", "no-delegate"}});
    return;
  }
  if (op == "new-window") {
    if (!cocoa::request_new_window(command.value("url", ""))) write({{"seam", "no-delegate"}});
    return;
  }
  if (op == "navigation-response") {
    cocoa::NavigationResponse response;
    response.url = command.value("url", "");
    const json headers = command.value("headers", json::object());
    for (const auto& [name, value] : headers.items()) {
      response.headers.emplace_back(name, value.get<std::string>());
    }
    response.can_show = command.value("can_show", true);
    if (!cocoa::decide_navigation_response(response)) write({{"seam", "no-delegate"}});
    return;
  }
  if (op == "panel") {
    write({{"seam", "panel-opening"}});
    if (!cocoa::run_panel(command.value("kind", ""), command.value("message", ""),
                          command.value("default", ""))) {
      write({{"seam", "no-delegate"}});
    }
    return;
  }
  if (op == "download") {
    cocoa::Download download{command.value("suggested", ""), command.value("content", ""),
                             command.value("fail", false), command.value("url", "")};
    if (command.contains("announced")) download.announced = command["announced"].get<long>();
    download.unfinished = command.value("unfinished", false);
    if (!cocoa::run_download(download)) write({{"seam", "no-delegate"}});
    write({{"seam", "download-done"}});
    return;
  }
  if (op == "scheme-task") {
    if (!cocoa::start_scheme_task(command.value("url", ""))) write({{"seam", "no-handler"}});
    return;
  }
  if (op == "commit") {
    if (!cocoa::commit_navigation(command.value("url", ""))) write({{"seam", "no-delegate"}});
    return;
  }
  if (op == "terminate") {
    if (!cocoa::terminate_web_process()) write({{"seam", "no-delegate"}});
    return;
  }
  if (op == "menu-perform") {
    // As a click on the item at `path` (indices from the main menu down):
    // the menu sends the item's action to its target.
    static const SEL item_at = sel_registerName("itemAtIndex:");
    static const SEL submenu = sel_registerName("submenu");
    static const SEL perform = sel_registerName("performActionForItemAtIndex:");
    id app = send(objc_getClass("NSApplication"), sel_registerName("sharedApplication"));
    id menu = send(app, sel_registerName("mainMenu"));
    const json path = command.value("path", json::array());
    for (std::size_t i = 0; menu != nullptr && i + 1 < path.size(); ++i) {
      menu = send(send<id, long>(menu, item_at, path[i].get<long>()), submenu);
    }
    if (menu == nullptr || path.empty()) return write({{"seam", "no-menu"}});
    send<void, long>(menu, perform, path.back().get<long>());
    return;
  }
  if (act_on_input(command)) return;
  // -- Pop-up menus and file inputs --
  if (op == "popup-items") return describe_popup_items();
  if (op == "open-panel") {
    const cocoa::OpenPanelRequest request{command.value("multiple", false), command.value("directories", false)};
    if (!cocoa::run_open_panel_request(request)) write({{"seam", "no-delegate"}});
    write({{"seam", "open-panel-done"}});
    return;
  }
  // -- Tray icons and a single instance -------------------------------------
  if (op == "status-item-click" || op == "status-item-choose") {
    const auto index = command.value("index", std::size_t{0});
    const bool done =
        op == "status-item-click"
            ? cocoa::click_status_item(index, command.value("button", "left"))
            : cocoa::choose_status_item_menu_entry(index, command.value("path", std::vector<long>{}));
    if (!done) write({{"seam", "no-status-item"}});
    write({{"seam", "done"}, {"op", op}});
    return;
  }
  if (op == "hide-windows" || op == "reopen") {
    id app = send(objc_getClass("NSApplication"), sel_registerName("sharedApplication"));
    if (op == "hide-windows") {
      id windows = send(app, sel_registerName("windows"));
      const auto n = send<unsigned long>(windows, sel_registerName("count"));
      for (unsigned long i = 0; i < n; ++i) {
        send<void, id>(send<id, unsigned long>(windows, sel_registerName("objectAtIndex:"), i),
                       sel_registerName("orderOut:"), nullptr);
      }
    } else {
      send<quilby::objc::Bool, id, quilby::objc::Bool>(
          send(app, sel_registerName("delegate")), sel_registerName("applicationShouldHandleReopen:hasVisibleWindows:"),
          app, quilby::objc::to_bool(false));
    }
    write({{"seam", "done"}, {"op", op}});
    return;
  }
  if (op != "script-message") return;
  quilby::shell::cocoa::ScriptMessage message;
  message.body = command.value("body", "");
  message.main_frame = command.value("main_frame", true);
  message.protocol = command.value("protocol", "");
  message.host = command.value("host", "");
  message.port = command.value("port", 0L);
  message.url = command.value("url", "");
  if (!quilby::shell::cocoa::deliver_script_message(message)) write({{"seam", "no-handler"}});
}

// Reads the control FIFO for the life of the program.
void read_control(std::string path) {
  for (;;) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      json command = json::parse(line, nullptr, false);
      if (command.is_discarded()) continue;
      quilby::objc::post_to_main_thread([command = std::move(command)] { act(command); });
    }
  }
}

}  // namespace

int main() {
  if (const char* path = std::getenv("QUILBY_E2E_COCOA_RECORD")) record_file = std::fopen(path, "a");
  const char* version = std::getenv("QUILBY_E2E_COCOA_MACOS");
  const std::string_view asked = version != nullptr ? version : "11.3";
  const int macos = asked == "10.15" ? 1015 : asked == "11.0" ? 1100 : 1103;
  if (quilby::objc::load_foundation()) {
    quilby::objc::AutoreleasePool pool;
    quilby::shell::cocoa::install_webkit_stand_ins(macos);
    quilby::shell::cocoa::install_open_panel_stand_ins();
    // Tray icons: status items without a button (the older API).
    const char* items = std::getenv("QUILBY_E2E_COCOA_STATUS_ITEM");
    quilby::shell::cocoa::set_stand_in_status_items_old_style(items != nullptr && std::string_view(items) == "old");
  }
  quilby::shell::cocoa::set_stand_in_recorder([](const json& call) { write(call); });
  static const bool terminate_from_task = std::getenv("QUILBY_E2E_COCOA_TERMINATE_FROM_TASK") != nullptr;
  quilby::shell::cocoa::observe_windows_shown([](id window) {
    quilby::objc::AutoreleasePool pool;
    describe_window(window);
    if (!terminate_from_task) return;
    id app = send(objc_getClass("NSApplication"), sel_registerName("sharedApplication"));
    send<void, SEL, id, double>(app, sel_registerName("performSelector:withObject:afterDelay:"),
                                sel_registerName("terminate:"), nullptr, 0.3);
  });
  quilby::shell::cocoa::observe_page_input([] { write({{"seam", "page-input"}}); });
  quilby::shell::cocoa::observe_open_folder([](const std::string& path, bool shown) {
    write({{"seam", "open-folder"}, {"path", path}, {"shown", shown}});
  });
  quilby::shell::cocoa::observe_main_menu([](id menu) {
    quilby::objc::AutoreleasePool pool;
    write({{"seam", "main-menu"}, {"menus", describe_menu(menu)}});
  });
  observe_popups_and_panels();
  if (const char* control = std::getenv("QUILBY_E2E_COCOA_CONTROL")) {
    std::thread(read_control, std::string(control)).detach();
  }
  quilby::run_shell();
}
