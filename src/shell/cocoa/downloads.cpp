// Downloads on WebKit (WKDownload, macOS 11.3): a response the navigation
// delegate turned into a download is written into a private hidden folder
// made for it in the downloads folder, and once complete moved in beside the
// user's files under a free name (download_name.hpp: an existing file is
// never replaced, truncated or removed). WebKit is never given a path that
// exists. A failed download leaves nothing behind.
//
// Which downloads a page may start is PageDownloads, one per web view: the
// window reports the user's input in the page (page_input.cpp) and the
// navigation delegate the links the user followed (navigation.cpp). A
// download refused is given no destination, which cancels it.
//
// Each download that ends, or is refused, shows a notice at the bottom of its
// window: a bar with the text, "Open folder" once a file was saved, and
// "Close". The web view gets shorter by the bar, as on Linux; the page keeps
// its place.
//
// A download still running when the program quits loses its private folder,
// and what it wrote there, at the end of run(); the folders a run that did
// not end normally left are swept at launch, off the main thread.

#include "objc/classes.hpp"
#include "objc/foundation.hpp"
#include "shell/cocoa/cocoa_platform.hpp"
#include "shell/cocoa/test_seams.hpp"
#include "shell/download_name.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quilby::shell::cocoa {

namespace {

using objc::BlockRef;
using objc::Bool;
using objc::Owned;
using objc::Rect;
using objc::send;

constinit objc::ClassRef url_class{"NSURL"};
constinit objc::ClassRef application_class{"NSApplication"};
constinit objc::ClassRef view_class{"NSView"};
constinit objc::ClassRef text_field_class{"NSTextField"};
constinit objc::ClassRef button_class{"NSButton"};
constinit objc::ClassRef workspace_class{"NSWorkspace"};
constinit objc::Selector set_delegate_selector{"setDelegate:"};
constinit objc::Selector file_url_selector{"fileURLWithPath:"};
constinit objc::Selector localized_description_selector{"localizedDescription"};
constinit objc::Selector expected_content_length_selector{"expectedContentLength"};
constinit objc::Selector shared_application_selector{"sharedApplication"};
constinit objc::Selector main_window_selector{"mainWindow"};
constinit objc::Selector window_selector{"window"};
constinit objc::Selector alloc_selector{"alloc"};
constinit objc::Selector init_selector{"init"};
constinit objc::Selector init_with_frame_selector{"initWithFrame:"};
constinit objc::Selector content_view_selector{"contentView"};
constinit objc::Selector set_content_view_selector{"setContentView:"};
constinit objc::Selector first_responder_selector{"firstResponder"};
constinit objc::Selector make_first_responder_selector{"makeFirstResponder:"};
constinit objc::Selector add_subview_selector{"addSubview:"};
constinit objc::Selector remove_from_superview_selector{"removeFromSuperview"};
constinit objc::Selector superview_selector{"superview"};
constinit objc::Selector frame_selector{"frame"};
constinit objc::Selector bounds_selector{"bounds"};
constinit objc::Selector set_frame_selector{"setFrame:"};
constinit objc::Selector set_autoresizing_mask_selector{"setAutoresizingMask:"};
constinit objc::Selector set_string_value_selector{"setStringValue:"};
constinit objc::Selector set_editable_selector{"setEditable:"};
constinit objc::Selector set_selectable_selector{"setSelectable:"};
constinit objc::Selector set_bordered_selector{"setBordered:"};
constinit objc::Selector set_bezeled_selector{"setBezeled:"};
constinit objc::Selector set_draws_background_selector{"setDrawsBackground:"};
constinit objc::Selector set_tool_tip_selector{"setToolTip:"};
constinit objc::Selector set_title_selector{"setTitle:"};
constinit objc::Selector set_target_selector{"setTarget:"};
constinit objc::Selector set_action_selector{"setAction:"};
constinit objc::Selector shared_workspace_selector{"sharedWorkspace"};
constinit objc::Selector activate_file_viewer_selector{"activateFileViewerSelectingURLs:"};
constinit objc::Selector select_file_selector{"selectFile:inFileViewerRootedAtPath:"};
constinit objc::Selector open_folder_selector{"quilbyOpenFolder:"};
constinit objc::Selector close_notice_selector{"quilbyCloseNotice:"};

// NSAutoresizingMaskOptions.
constexpr unsigned long MIN_X_MARGIN = 1;
constexpr unsigned long WIDTH_SIZABLE = 2;
constexpr unsigned long MAX_Y_MARGIN = 32;
constexpr unsigned long HEIGHT_SIZABLE = 16;
// The notice bar, in points.
constexpr double BAR_HEIGHT = 36;
constexpr double BUTTON_WIDTH = 110;
constexpr double BUTTON_HEIGHT = 26;
constexpr double GAP = 8;

std::string downloads_dir() {
  const char* home = std::getenv("HOME");
  return downloads_folder(std::nullopt, home ? home : "");
}

// -- The notice ------------------------------------------------------------------

struct NoticeTargetState {
  id webview = nullptr;  // weak: the notice goes with it
  std::string folder;
  std::string file;      // the file saved, empty when none
};

struct Notice {
  Owned bar;     // NSView at the bottom of the window's content view
  Owned target;  // the buttons' target (weak in AppKit)
};

// By web view.
std::map<id, Notice>& notices() {
  static std::map<id, Notice> shown;
  return shown;
}

std::function<void(const std::string&, bool)>& folder_observer() {
  static std::function<void(const std::string&, bool)> observer;
  return observer;
}

// Takes the notice of the web view away; the web view gets its full height.
void remove_notice(id webview) {
  auto it = notices().find(webview);
  if (it == notices().end()) return;
  const Notice notice = std::move(it->second);
  notices().erase(it);
  id container = send(notice.bar.get(), superview_selector);
  send<void>(notice.bar.get(), remove_from_superview_selector);
  if (container != nullptr && send(webview, superview_selector) == container) {
    send<void, Rect>(webview, set_frame_selector, send<Rect>(container, bounds_selector));
  }
}

void open_folder(id self, SEL, id) {
  objc::AutoreleasePool pool;
  const NoticeTargetState* state = objc::state_of<NoticeTargetState>(self);
  if (state == nullptr) return;
  id workspace = send(workspace_class.require(), shared_workspace_selector);
  bool shown = false;
  const std::string selected = state->file.empty() ? state->folder : state->file;
  if (objc::responds_to(workspace, activate_file_viewer_selector)) {
    // macOS: the file manager's window of the folder, the file selected.
    const std::array<id, 1> urls{send<id, id>(url_class.require(), file_url_selector,
                                              ns_string(selected))};
    send<void, id>(workspace, activate_file_viewer_selector, objc::make_array(urls));
    shown = true;
  } else {
    shown = objc::is_yes(send<Bool, id, id>(workspace, select_file_selector, ns_string(selected),
                                            ns_string(state->folder)));
  }
  if (folder_observer()) folder_observer()(selected, shown);
}

void close_notice(id self, SEL, id) {
  objc::AutoreleasePool pool;
  if (const NoticeTargetState* state = objc::state_of<NoticeTargetState>(self)) {
    remove_notice(state->webview);
  }
}

Class notice_target_class() {
  static const Class cls = objc::define_class(
      "QuilbyCocoaNoticeTarget", objc::ns_object_class(),
      {objc::method<&open_folder>("quilbyOpenFolder:"),
       objc::method<&close_notice>("quilbyCloseNotice:")},
      objc::WITH_STATE);
  return cls;
}

Owned make_view(const objc::ClassRef& cls, Rect frame, unsigned long resizing) {
  Owned view = Owned::adopt(
      send<id, Rect>(send(cls.require(), alloc_selector), init_with_frame_selector, frame));
  send<void, unsigned long>(view.get(), set_autoresizing_mask_selector, resizing);
  return view;
}

Owned make_button(std::string_view title, Rect frame, id target, SEL action) {
  Owned button = make_view(button_class, frame, MIN_X_MARGIN | MAX_Y_MARGIN);
  send<void, id>(button.get(), set_title_selector, ns_string(title));
  send<void, id>(button.get(), set_target_selector, target);
  send<void, SEL>(button.get(), set_action_selector, action);
  return button;
}

// The view that holds the web view and its notice: the window's content view
// becomes one the first time a notice is shown.
id notice_container(id window, id webview) {
  id content = send(window, content_view_selector);
  if (content != webview) return content;
  const Rect frame = send<Rect>(content, frame_selector);
  Owned container = make_view(view_class, frame, WIDTH_SIZABLE | HEIGHT_SIZABLE);
  const bool had_keys = send(window, first_responder_selector) == webview;
  // The window lets go of the web view as its content: kept meanwhile.
  const Owned kept = Owned::retain(webview);
  send<void, id>(window, set_content_view_selector, container.get());
  send<void, id>(container.get(), add_subview_selector, webview);
  send<void, Rect>(webview, set_frame_selector, send<Rect>(container.get(), bounds_selector));
  if (had_keys) (void)send<Bool, id>(window, make_first_responder_selector, webview);
  return container.get();
}

void show_notice(id webview, const std::string& text, const std::string& folder,
                 const std::string& file) {
  objc::AutoreleasePool pool;
  id window = webview != nullptr ? send(webview, window_selector) : nullptr;
  if (window == nullptr) {
    // The web view is gone: the main window has the notice.
    window = send(send(application_class.require(), shared_application_selector),
                  main_window_selector);
    webview = window != nullptr ? window_web_view(window) : nullptr;
  }
  if (window == nullptr || webview == nullptr) return;
  remove_notice(webview);
  id container = notice_container(window, webview);
  const Rect area = send<Rect>(container, bounds_selector);
  const double width = area.size.width;

  Owned target = objc::make_object<NoticeTargetState>(notice_target_class(),
                                                      NoticeTargetState{webview, folder, file});
  // AppKit's y grows upwards: the bar is at y 0.
  Owned bar = make_view(view_class, Rect{{0, 0}, {width, BAR_HEIGHT}}, WIDTH_SIZABLE | MAX_Y_MARGIN);
  const double button_y = (BAR_HEIGHT - BUTTON_HEIGHT) / 2;
  double right = width - GAP;
  Owned close = make_button("Close", Rect{{right - BUTTON_WIDTH, button_y}, {BUTTON_WIDTH, BUTTON_HEIGHT}},
                            target.get(), close_notice_selector);
  send<void, id>(bar.get(), add_subview_selector, close.get());
  right -= BUTTON_WIDTH + GAP;
  if (!file.empty()) {
    Owned open = make_button("Open folder",
                             Rect{{right - BUTTON_WIDTH, button_y}, {BUTTON_WIDTH, BUTTON_HEIGHT}},
                             target.get(), open_folder_selector);
    send<void, id>(bar.get(), add_subview_selector, open.get());
    right -= BUTTON_WIDTH + GAP;
  }
  Owned label = make_view(text_field_class,
                          Rect{{GAP, button_y}, {std::max(right - GAP, 1.0), BUTTON_HEIGHT}},
                          WIDTH_SIZABLE | MAX_Y_MARGIN);
  send<void, id>(label.get(), set_string_value_selector, ns_string(text));
  send<void, id>(label.get(), set_tool_tip_selector, ns_string(text));
  send<void, Bool>(label.get(), set_editable_selector, objc::to_bool(false));
  send<void, Bool>(label.get(), set_selectable_selector, objc::to_bool(false));
  send<void, Bool>(label.get(), set_bordered_selector, objc::to_bool(false));
  send<void, Bool>(label.get(), set_bezeled_selector, objc::to_bool(false));
  send<void, Bool>(label.get(), set_draws_background_selector, objc::to_bool(false));
  send<void, id>(bar.get(), add_subview_selector, label.get());

  send<void, id>(container, add_subview_selector, bar.get());
  send<void, Rect>(webview, set_frame_selector,
                   Rect{{0, BAR_HEIGHT}, {width, std::max(area.size.height - BAR_HEIGHT, 0.0)}});
  notices()[webview] = Notice{bar, target};
}

// -- Pages and downloads ----------------------------------------------------------

// By web view (weak: forgotten as the web view goes).
std::map<id, std::shared_ptr<PageDownloads>>& pages() {
  static std::map<id, std::shared_ptr<PageDownloads>> by_view;
  return by_view;
}

std::shared_ptr<PageDownloads> page_of(id webview) {
  auto& page = pages()[webview];
  if (!page) page = std::make_shared<PageDownloads>();
  return page;
}

struct Pending {
  id webview = nullptr;  // weak; nil once it has gone
  std::shared_ptr<PageDownloads> page;  // counts this download while it runs
  bool refused = false;
  int dir_fd = -1;
  DownloadTempFolder temp;
  std::string folder;
  std::string name;
  // The length the server announced for the file, or -1: unknown, or the
  // length of a compressed body, which says nothing about the file's.
  long long announced = -1;
};

// The length the response announces for the file, or -1.
long long announced_length(id response) {
  if (response == nullptr) return -1;
  const auto encoding = http_header(response, "content-encoding");
  if (encoding && !encoding->empty() && *encoding != "identity") return -1;
  return send<long long>(response, expected_content_length_selector);
}

// Why the finished file is not the whole of it, if it is not.
std::optional<std::string> incomplete(const Pending& pending) {
  if (pending.announced < 0) return std::nullopt;
  struct stat info {};
  if (::fstatat(pending.temp.fd, pending.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode)) {
    return std::string("the file is missing");
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const auto announced = static_cast<std::uint64_t>(pending.announced);
  if (size == announced) return std::nullopt;
  return short_transfer_error(size, announced);
}

struct DownloadsState {
  std::map<id, Pending> pending;  // by WKDownload, from its start until it ends
};

DownloadsState& downloads() {
  static DownloadsState state;
  return state;
}

// The download has ended: it stops counting against its page, its private
// folder goes (with the file, unless it was moved in), and the notice says
// what became of it.
void finish(id download, bool complete, const std::string& error) {
  auto& pending_map = downloads().pending;
  auto it = pending_map.find(download);
  if (it == pending_map.end()) return;
  Pending pending = std::move(it->second);
  pending_map.erase(it);
  if (pending.refused) return;
  if (pending.page) pending.page->finished();
  if (pending.dir_fd < 0) return;  // it never had a destination
  const std::string shown = pending.name.empty() ? std::string(DEFAULT_DOWNLOAD_NAME) : pending.name;
  std::string text;
  std::string file;
  // The engine may report a transfer that broke off midway as finished.
  const auto short_file = complete ? incomplete(pending) : std::nullopt;
  if (!complete || short_file) {
    text = download_failed_notice(shown, complete ? *short_file : error);
  } else if (auto placed = place_download(pending.temp.fd, pending.name, pending.dir_fd, pending.name)) {
    text = download_saved_notice(*placed, pending.folder);
    file = pending.folder + "/" + *placed;
  } else {
    text = download_not_placed_notice(shown, placed.error().message);
  }
  remove_download_temp_folder(pending.dir_fd, pending.temp);
  ::close(pending.dir_fd);
  show_notice(pending.webview, text, pending.folder, file);
}

void decide_destination(id, SEL, id download, id response, id suggested, BlockRef completion) {
  objc::AutoreleasePool pool;
  auto it = downloads().pending.find(download);
  if (it == downloads().pending.end() || it->second.refused) {
    if (it != downloads().pending.end()) downloads().pending.erase(it);
    objc::invoke_block<void, id>(completion, nullptr);  // nil: the download is cancelled
    return;
  }
  Pending& pending = it->second;
  pending.folder = downloads_dir();
  pending.name = safe_download_name(objc::ns_string_to_text(suggested).value_or(""));
  pending.announced = announced_length(response);
  const int dir_fd = ::open(pending.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto temp = dir_fd >= 0 ? make_download_temp_folder(dir_fd)
                          : Result<DownloadTempFolder>(make_error("the folder cannot be opened"));
  if (!temp) {
    if (dir_fd >= 0) ::close(dir_fd);
    const std::string error = "cannot write in " + pending.folder + ": " + temp.error().message;
    objc::invoke_block<void, id>(completion, nullptr);
    // Not given a destination, it never ends by the delegate: it ends here.
    finish(download, false, error);
    return;
  }
  pending.dir_fd = dir_fd;
  pending.temp = *temp;
  const std::string path = pending.folder + "/" + pending.temp.name + "/" + pending.name;
  objc::invoke_block<void, id>(
      completion, send<id, id>(url_class.require(), file_url_selector, ns_string(path)));
}

void did_finish(id, SEL, id download) { finish(download, true, ""); }

void did_fail(id, SEL, id download, id error, id) {
  objc::AutoreleasePool pool;
  finish(download, false,
         objc::ns_string_to_text(send(error, localized_description_selector)).value_or("unknown error"));
}

Class download_delegate_class() {
  static const Class cls = objc::define_class(
      "QuilbyCocoaDownloadDelegate", objc::ns_object_class(),
      {objc::method<&decide_destination>(
           "download:decideDestinationUsingResponse:suggestedFilename:completionHandler:"),
       objc::method<&did_finish>("downloadDidFinish:"),
       objc::method<&did_fail>("download:didFailWithError:resumeData:")});
  return cls;
}

}  // namespace

void download_started(id webview, id download, const std::string& url) {
  objc::AutoreleasePool pool;
  // One delegate for every download of the process; WebKit holds it weakly.
  static const Owned delegate = Owned::adopt(
      send(send(download_delegate_class(), alloc_selector), init_selector));
  Pending pending;
  pending.webview = webview;
  if (webview != nullptr) {
    pending.page = page_of(webview);
    if (const auto refusal = pending.page->admit(url)) {
      pending.refused = true;
      pending.page.reset();
      show_notice(webview, page_of(webview)->refusal_notice(*refusal), "", "");
    }
  }
  downloads().pending[download] = std::move(pending);
  send<void, id>(download, set_delegate_selector, delegate.get());
}

void downloads_user_input(id webview) {
  if (auto it = pages().find(webview); it != pages().end()) it->second->user_input();
}

void downloads_user_navigated(id webview, std::string url) { page_of(webview)->user_navigated(std::move(url)); }

void downloads_forget(id webview) {
  remove_notice(webview);
  notices().erase(webview);
  pages().erase(webview);
  for (auto& [download, pending] : downloads().pending) {
    if (pending.webview == webview) pending.webview = nullptr;
  }
}

void downloads_quit() {
  for (auto& [download, pending] : std::exchange(downloads().pending, {})) {
    if (pending.dir_fd < 0) continue;
    remove_download_temp_folder(pending.dir_fd, pending.temp);
    ::close(pending.dir_fd);
  }
}

void downloads_sweep() { sweep_download_temp_folders_in_background(downloads_dir()); }

void observe_open_folder(std::function<void(const std::string& path, bool shown)> observer) {
  folder_observer() = std::move(observer);
}

}  // namespace quilby::shell::cocoa
