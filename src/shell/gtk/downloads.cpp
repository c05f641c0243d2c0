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

#include <cerrno>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace quilby::shell::gtk {
namespace {

constexpr char kJobKey[] = "quilby-download";
constexpr char kNoticeKey[] = "quilby-download-notice";
constexpr char kShowAction[] = "show-downloads";
// The private folder a download is written into, inside the downloads folder
// (so that the finished file is moved, not copied).
constexpr char kStagingPattern[] = ".quilby-download-XXXXXX";

std::function<void(const std::string&)>& notice_observer() {
  static std::function<void(const std::string&)> observer;
  return observer;
}

std::string current_downloads_folder() {
  const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return downloads_folder(configured ? std::optional<std::string_view>(configured) : std::nullopt,
                          g_get_home_dir());
}

// One download, from the choice of its destination until it has finished.
struct DownloadJob {
  GtkPlatform* platform = nullptr;
  std::string folder;       // where it goes
  std::string name;         // the safe name it asks for
  std::string staging_dir;  // private folder WebKit writes into; empty until made
  bool failed = false;
  std::string error;

  ~DownloadJob() { remove_staging(); }

  // Removes the private folder and whatever WebKit left in it. Only files in
  // a folder this job made are touched.
  void remove_staging() {
    if (staging_dir.empty()) return;
    if (GDir* dir = g_dir_open(staging_dir.c_str(), 0, nullptr)) {
      while (const char* entry = g_dir_read_name(dir)) {
        g_autofree char* path = g_build_filename(staging_dir.c_str(), entry, nullptr);
        g_unlink(path);
      }
      g_dir_close(dir);
    }
    g_rmdir(staging_dir.c_str());
    staging_dir.clear();
  }
};

DownloadJob* job_of(WebKitDownload* download) {
  return static_cast<DownloadJob*>(g_object_get_data(G_OBJECT(download), kJobKey));
}

// The window of the web view that started the download; the first window
// when the download has no web view.
const WindowEntry* window_of(GtkPlatform& platform, WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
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

// Shows the notice at the bottom of the window, in place of an earlier one.
// The page keeps its place; the web view only gets shorter by the bar.
void show_notice(const WindowEntry* entry, const std::string& text, bool offer_folder) {
  if (notice_observer()) notice_observer()(text);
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
}

// Chooses where WebKit writes: a path in a folder made for this download
// alone, which nothing else can have created.
gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
  DownloadJob* job = job_of(download);
  if (!job) return FALSE;
  job->name = safe_download_name(suggested ? suggested : "");
  job->folder = current_downloads_folder();
  if (g_mkdir_with_parents(job->folder.c_str(), 0755) != 0) {
    job->error = "the folder " + job->folder + " cannot be created: " + std::strerror(errno);
    webkit_download_cancel(download);
    return TRUE;
  }
  g_autofree char* pattern = g_build_filename(job->folder.c_str(), kStagingPattern, nullptr);
  if (!g_mkdtemp_full(pattern, 0700)) {
    job->error = "cannot write in " + job->folder + ": " + std::strerror(errno);
    webkit_download_cancel(download);
    return TRUE;
  }
  job->staging_dir = pattern;
  g_autofree char* destination = g_build_filename(pattern, job->name.c_str(), nullptr);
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
std::optional<std::string> incomplete(WebKitDownload* download, const char* destination) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response || !destination) return std::nullopt;
  const guint64 announced = webkit_uri_response_get_content_length(response);
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* encoding = headers ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
  // A compressed body's length says nothing about the file's.
  if (announced == 0 || (encoding && g_ascii_strcasecmp(encoding, "identity") != 0)) {
    return std::nullopt;
  }
  GStatBuf info;
  if (g_stat(destination, &info) != 0) return std::string("the file is missing");
  const auto size = static_cast<guint64>(info.st_size);
  if (size == announced) return std::nullopt;
  return "the transfer ended after " + std::to_string(size) + " of " +
         std::to_string(announced) + " bytes";
}

// Moves the finished file into the downloads folder under a free name, or
// cleans up after a failure, and tells the user.
void on_finished(WebKitDownload* download, gpointer data) {
  auto* job = static_cast<DownloadJob*>(data);
  const char* destination = webkit_download_get_destination(download);
  if (!job->failed && !job->staging_dir.empty()) {
    if (auto reason = incomplete(download, destination)) {
      job->failed = true;
      job->error = *reason;
    }
  }
  const WindowEntry* entry = window_of(*job->platform, download);
  const std::string shown = job->name.empty() ? std::string(DEFAULT_DOWNLOAD_NAME) : job->name;
  if (job->failed || job->staging_dir.empty()) {
    job->remove_staging();
    show_notice(entry, "Could not download \u201c" + shown + "\u201d: " + job->error +
                       ". Nothing was saved.", false);
    return;
  }
  Result<std::string> placed = make_error("the download has no file");
  const int dir_fd = open(job->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    placed = make_error("cannot open " + job->folder + ": " + std::strerror(errno));
  } else if (destination) {
    placed = place_download(destination, dir_fd, job->name);
  }
  if (dir_fd >= 0) close(dir_fd);
  job->remove_staging();
  if (!placed) {
    show_notice(entry, "Could not save \u201c" + shown + "\u201d: " + placed.error().message,
                false);
    return;
  }
  g_autofree char* display_folder = g_filename_display_name(job->folder.c_str());
  g_autofree char* display_name = g_filename_display_name(placed->c_str());
  show_notice(entry,
              std::string("Saved \u201c") + display_name + "\u201d in " + display_folder, true);
}

void on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer data) {
  auto* job = new DownloadJob{static_cast<GtkPlatform*>(data)};
  // The job lives as long as the download object: an unfinished download
  // (the program quits) still has its private folder removed.
  g_object_set_data_full(G_OBJECT(download), kJobKey, job,
                         [](gpointer job) { delete static_cast<DownloadJob*>(job); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), job);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), job);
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
  GSimpleAction* show = g_simple_action_new(kShowAction, nullptr);
  g_signal_connect(show, "activate", G_CALLBACK(on_show_downloads), &platform);
  g_action_map_add_action(G_ACTION_MAP(platform.application()), G_ACTION(show));
  g_object_unref(show);
}

void observe_download_notices(std::function<void(const std::string&)> observer) {
  notice_observer() = std::move(observer);
}

}  // namespace quilby::shell::gtk
