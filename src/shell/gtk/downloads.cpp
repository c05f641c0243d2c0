// Downloads started by a page (a link to an attachment, <a download>, a
// navigation to a file the web view cannot show).
//
// Left to itself, WebKit saves a download under the suggested name in the
// downloads folder (or, where none is configured, loose in the home folder).
// When that name is taken it does not pick another one: creating the file
// fails, and its clean-up after the failure deletes the file at that path,
// which is the user's own. So WebKit here never gets a path that exists: each
// download is written into a private hidden folder made for it beside its
// destination, and only once it is complete is the file moved into the
// downloads folder under a free name (place_download, which never replaces a
// file). WebKit also reports a download whose connection broke off midway as
// finished; a file shorter than the length the server announced counts as
// failed here. A failed or cancelled download leaves nothing behind. The
// window that started it then shows a notice at its bottom saying where the
// file went, with a button that opens the folder.

#include "shell/download_name.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "shell/gtk/test_seams.hpp"

#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quilby::shell::gtk {
namespace {

constexpr char kJobKey[] = "quilby-download";
constexpr char kPageKey[] = "quilby-page-downloads";
constexpr char kNoticeKey[] = "quilby-download-notice";
constexpr char kShowAction[] = "show-downloads";
std::function<void(const std::string&)>& notice_observer() {
  static std::function<void(const std::string&)> observer;
  return observer;
}

std::string current_downloads_folder() {
  const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return downloads_folder(configured ? std::optional<std::string_view>(configured) : std::nullopt,
                          g_get_home_dir());
}

std::shared_ptr<PageDownloads> page_downloads_shared(WebKitWebView* view) {
  auto* shared = view ? static_cast<std::shared_ptr<PageDownloads>*>(
                            g_object_get_data(G_OBJECT(view), kPageKey))
                      : nullptr;
  return shared ? *shared : nullptr;
}

PageDownloads* page_downloads(WebKitWebView* view) { return page_downloads_shared(view).get(); }

// One download, from the choice of its destination until it has finished.
struct DownloadJob {
  GtkPlatform* platform = nullptr;
  std::shared_ptr<PageDownloads> page;  // counts this download while it runs
  bool counted = false;
  bool refused = false;
  std::string folder;     // where it goes
  int folder_fd = -1;     // that folder, open
  std::string name;       // the safe name it asks for
  DownloadTempFolder temp_folder;  // private folder WebKit writes into; fd -1 until made
  bool failed = false;
  std::string error;

  ~DownloadJob() { end(); }

  // Removes the private folder and whatever WebKit left in it, and stops
  // counting against the page.
  void end() {
    if (folder_fd >= 0) {
      remove_download_temp_folder(folder_fd, temp_folder);
      close(folder_fd);
      folder_fd = -1;
    }
    if (counted && page) page->finished();
    counted = false;
  }
};

// The downloads not yet ended, to clean up after when the program quits.
std::set<DownloadJob*>& live_jobs() {
  static std::set<DownloadJob*> jobs;
  return jobs;
}

DownloadJob* job_of(WebKitDownload* download) {
  return static_cast<DownloadJob*>(g_object_get_data(G_OBJECT(download), kJobKey));
}

// The window of a web view; the first window when there is no web view.
const WindowEntry* window_of(GtkPlatform& platform, WebKitWebView* view) {
  const WindowEntry* first = nullptr;
  for (const auto& [label, entry] : platform.windows()) {
    if (!first) first = &entry;
    if (view && entry.webview == view) return &entry;
  }
  return first;
}

void on_notice_close(GtkButton*, gpointer bar) {
  GtkWidget* box = gtk_widget_get_parent(GTK_WIDGET(bar));
  if (!box) return;
  GtkWidget* window = GTK_WIDGET(gtk_widget_get_root(GTK_WIDGET(bar)));
  if (window && g_object_get_data(G_OBJECT(window), kNoticeKey) == bar) {
    g_object_set_data(G_OBJECT(window), kNoticeKey, nullptr);
  }
  gtk_box_remove(GTK_BOX(box), GTK_WIDGET(bar));
}

// For the test hook: what the window shows besides the page and the menu
// bar, read from its widgets: the texts of its labels and, in brackets, its
// buttons (by label, or by tooltip for a button with an icon).
void describe_widgets(GtkWidget* widget, std::string& out) {
  if (!gtk_widget_get_mapped(widget) || WEBKIT_IS_WEB_VIEW(widget) ||
      GTK_IS_POPOVER_MENU_BAR(widget)) {
    return;
  }
  const auto add = [&](const std::string& text) {
    if (!out.empty()) out += ' ';
    out += text;
  };
  if (GTK_IS_BUTTON(widget)) {
    const char* label = gtk_button_get_label(GTK_BUTTON(widget));
    const char* tooltip = gtk_widget_get_tooltip_text(widget);
    // Written by append: GCC 12 at -O3 reports a false -Wrestrict on
    // operator+ with a literal before a std::string.
    std::string button(1, '[');
    button.append(label ? label : tooltip ? tooltip : "").append(1, ']');
    add(button);
    return;
  }
  if (GTK_IS_LABEL(widget)) {
    add(gtk_label_get_text(GTK_LABEL(widget)));
    return;
  }
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
       child = gtk_widget_get_next_sibling(child)) {
    describe_widgets(child, out);
  }
}

// Shows the notice at the bottom of the window, in place of an earlier one.
// The page keeps its place; the web view only gets shorter by the bar.
void show_notice(const WindowEntry* entry, const std::string& text, bool offer_folder) {
  if (!entry || !entry->box) return;
  if (auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(entry->window), kNoticeKey))) {
    gtk_box_remove(GTK_BOX(entry->box), old);
  }
  GtkWidget* bar = gtk_action_bar_new();
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_widget_set_hexpand(label, TRUE);
  gtk_widget_set_tooltip_text(label, text.c_str());
  gtk_action_bar_pack_start(GTK_ACTION_BAR(bar), label);

  GtkWidget* close = gtk_button_new_from_icon_name("window-close-symbolic");
  gtk_widget_set_tooltip_text(close, "Close");
  gtk_widget_set_focus_on_click(close, FALSE);
  g_signal_connect(close, "clicked", G_CALLBACK(on_notice_close), bar);
  gtk_action_bar_pack_end(GTK_ACTION_BAR(bar), close);
  if (offer_folder) {
    GtkWidget* open = gtk_button_new_with_label("Open folder");
    gtk_widget_set_focus_on_click(open, FALSE);
    gtk_actionable_set_action_name(GTK_ACTIONABLE(open), (std::string("app.") + kShowAction).c_str());
    gtk_action_bar_pack_end(GTK_ACTION_BAR(bar), open);
  }
  gtk_box_append(GTK_BOX(entry->box), bar);
  g_object_set_data(G_OBJECT(entry->window), kNoticeKey, bar);
  if (notice_observer()) {
    std::string shown;
    describe_widgets(GTK_WIDGET(entry->window), shown);
    notice_observer()(shown);
  }
}

// Chooses where WebKit writes: a path in a folder made for this download
// alone, which nothing else can have created.
gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
  DownloadJob* job = job_of(download);
  if (!job) return FALSE;
  if (job->refused) {
    webkit_download_cancel(download);
    return TRUE;
  }
  job->name = safe_download_name(suggested ? suggested : "");
  job->folder = current_downloads_folder();
  if (g_mkdir_with_parents(job->folder.c_str(), 0755) != 0) {
    job->error = "the folder " + job->folder + " cannot be created: " + std::strerror(errno);
    webkit_download_cancel(download);
    return TRUE;
  }
  job->folder_fd = open(job->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Result<DownloadTempFolder> temp_folder = job->folder_fd < 0
                                      ? make_error(std::string(std::strerror(errno)))
                                      : make_download_temp_folder(job->folder_fd);
  if (!temp_folder) {
    job->error = "cannot write in " + job->folder + ": " + temp_folder.error().message;
    webkit_download_cancel(download);
    return TRUE;
  }
  job->temp_folder = *temp_folder;
  g_autofree char* destination =
      g_build_filename(job->folder.c_str(), job->temp_folder.name.c_str(), job->name.c_str(), nullptr);
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, destination);
  return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* job = static_cast<DownloadJob*>(data);
  job->failed = true;
  if (job->error.empty()) job->error = error ? error->message : "unknown error";
}

// WebKit reports a download whose connection broke off midway as finished.
// Where the server announced the length of the file, the file must have it.
std::optional<std::string> incomplete(WebKitDownload* download, const DownloadJob& job) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response) return std::nullopt;
  const guint64 announced = webkit_uri_response_get_content_length(response);
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* encoding = headers ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
  // A compressed body's length says nothing about the file's.
  if (announced == 0 || (encoding && g_ascii_strcasecmp(encoding, "identity") != 0)) {
    return std::nullopt;
  }
  struct stat info {};
  if (fstatat(job.temp_folder.fd, job.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode)) {
    return std::string("the file is missing");
  }
  const auto size = static_cast<guint64>(info.st_size);
  if (size == announced) return std::nullopt;
  return short_transfer_error(size, announced);
}

// Moves the finished file into the downloads folder under a free name, or
// cleans up after a failure, and tells the user.
void on_finished(WebKitDownload* download, gpointer data) {
  auto* job = static_cast<DownloadJob*>(data);
  if (job->refused || !live_jobs().contains(job)) return;  // told already, or quitting
  const bool in_temp_folder = job->temp_folder.fd >= 0;
  if (!job->failed && in_temp_folder) {
    if (auto reason = incomplete(download, *job)) {
      job->failed = true;
      job->error = *reason;
    }
  }
  const WindowEntry* entry = window_of(*job->platform, webkit_download_get_web_view(download));
  const std::string shown = job->name.empty() ? std::string(DEFAULT_DOWNLOAD_NAME) : job->name;
  if (job->failed || !in_temp_folder) {
    job->end();
    show_notice(entry, download_failed_notice(shown, job->error), false);
    return;
  }
  Result<std::string> placed = place_download(job->temp_folder.fd, job->name, job->folder_fd, job->name);
  job->end();
  if (!placed) {
    show_notice(entry, download_not_placed_notice(shown, placed.error().message), false);
    return;
  }
  g_autofree char* display_folder = g_filename_display_name(job->folder.c_str());
  g_autofree char* display_name = g_filename_display_name(placed->c_str());
  show_notice(entry, download_saved_notice(display_name, display_folder), true);
}

void on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer data) {
  auto* job = new DownloadJob{static_cast<GtkPlatform*>(data)};
  // The job lives as long as the download object: an unfinished download
  // still has its private folder removed.
  g_object_set_data_full(G_OBJECT(download), kJobKey, job, [](gpointer job) {
    live_jobs().erase(static_cast<DownloadJob*>(job));
    delete static_cast<DownloadJob*>(job);
  });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), job);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), job);

  WebKitWebView* view = webkit_download_get_web_view(download);
  job->page = page_downloads_shared(view);
  if (job->page) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (const auto refusal = job->page->admit(uri ? uri : "")) {
      job->refused = true;
      webkit_download_cancel(download);
      show_notice(window_of(*job->platform, view), job->page->refusal_notice(*refusal), false);
      return;
    }
    job->counted = true;
  }
  live_jobs().insert(job);
}

// The user clicked or typed in the page: it may start one download of its own.
gboolean on_page_input(GtkEventControllerLegacy*, GdkEvent* event, gpointer view) {
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type == GDK_BUTTON_PRESS || type == GDK_KEY_PRESS || type == GDK_TOUCH_BEGIN) {
    if (PageDownloads* page = page_downloads(WEBKIT_WEB_VIEW(view))) page->user_input();
  }
  return FALSE;
}

// Remembers the links the user followed, so that their downloads count as
// asked for even when the page started another one meanwhile.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  PageDownloads* page = page_downloads(view);
  if (!page || !action || !webkit_navigation_action_is_user_gesture(action)) return FALSE;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri) return FALSE;
  page->user_navigated(uri);
  return FALSE;
}

// The program quits: the private folders of unfinished downloads go.
void on_shutdown(GApplication*, gpointer) {
  for (DownloadJob* job : live_jobs()) job->end();
  live_jobs().clear();
}

void on_show_downloads(GSimpleAction*, GVariant*, gpointer data) {
  auto* platform = static_cast<GtkPlatform*>(data);
  GtkWindow* parent = gtk_application_get_active_window(platform->application());
  g_autofree char* uri = g_filename_to_uri(current_downloads_folder().c_str(), nullptr, nullptr);
  if (uri) gtk_show_uri(parent, uri, GDK_CURRENT_TIME);
}

}  // namespace

void downloads_attach(GtkPlatform& platform, WebKitNetworkSession* session) {
  g_signal_connect(session, "download-started", G_CALLBACK(on_download_started), &platform);
  g_signal_connect(platform.application(), "shutdown", G_CALLBACK(on_shutdown), nullptr);
  GSimpleAction* show = g_simple_action_new(kShowAction, nullptr);
  g_signal_connect(show, "activate", G_CALLBACK(on_show_downloads), &platform);
  g_action_map_add_action(G_ACTION_MAP(platform.application()), G_ACTION(show));
  g_object_unref(show);
  // Private folders a run that did not end normally left behind.
  sweep_download_temp_folders_in_background(current_downloads_folder());
}

void downloads_watch(WebKitWebView* view) {
  g_object_set_data_full(G_OBJECT(view), kPageKey,
                         new std::shared_ptr<PageDownloads>(std::make_shared<PageDownloads>()),
                         [](gpointer page) { delete static_cast<std::shared_ptr<PageDownloads>*>(page); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  GtkEventController* input = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(input, GTK_PHASE_CAPTURE);
  g_signal_connect(input, "event", G_CALLBACK(on_page_input), view);
  gtk_widget_add_controller(GTK_WIDGET(view), input);
}

void observe_download_notices(std::function<void(const std::string&)> observer) {
  notice_observer() = std::move(observer);
}

}  // namespace quilby::shell::gtk
