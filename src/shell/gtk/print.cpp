// Printing a page: window.print(), or a print the page starts in any other
// way, opens the system's print dialog for the page (which always offers
// "Print to File", as PDF), as a dialog of the web view's window.
//
// The dialog runs a loop of its own and holds the page until it closes. A
// page must not be able to keep the user in it (the first two rules are the
// shell's print policy, print_policy.hpp, which the Cocoa backend keeps too):
// - once the user has cancelled the dialog, the web view refuses the page's
//   prints until the user clicks, touches or presses a key in the page: a
//   page that asks again whenever print() returns gets no dialog;
// - one dialog at a time: a print asked for while one is open is refused;
// - closing the window while the dialog is up (the title bar's close button,
//   Close Window) cancels the dialog and then closes the window, as it would
//   without the dialog: the window must not go while the dialog's loop runs
//   inside the page's print;
// - the keys of Quit work in the dialog as in the window, and a quit cancels
//   an open dialog first (print_close_dialogs()), so that the dialog's loop
//   does not hold the quit back.

#include "shell/gtk/gtk_platform.hpp"
#include "shell/gtk/test_seams.hpp"
#include "shell/print_policy.hpp"

#include <string>

namespace quilby::shell::gtk {
namespace {

std::string& pdf_path_for_tests() {
  static std::string path;
  return path;
}

// Which prints open the dialog (print_policy.hpp); pages by web view.
PrintPolicy& policy() {
  static PrintPolicy instance;
  return instance;
}

PrintPolicy::Page page_of(gpointer view) { return reinterpret_cast<PrintPolicy::Page>(view); }

// The dialog on show, and what happened to its window meanwhile.
struct OpenDialog {
  GtkWindow* window = nullptr;
  bool close_asked = false;
  guint find_source = 0;
};
OpenDialog* g_open_dialog = nullptr;

// Prints straight to a PDF file through the print-to-file printer.
void print_to_file(WebKitPrintOperation* operation, const std::string& pdf_path) {
  g_autofree char* uri = g_filename_to_uri(pdf_path.c_str(), nullptr, nullptr);
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, "Print to File");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  webkit_print_operation_set_print_settings(operation, settings);
  g_object_unref(settings);
  webkit_print_operation_print(operation);
}

// The window is to close: the dialog goes first, the window once the dialog's
// loop has ended.
void close_asked_while_printing() {
  if (!g_open_dialog || g_open_dialog->close_asked) return;
  g_open_dialog->close_asked = true;
  print_close_dialogs();
}

gboolean on_close_request(GtkWindow*, gpointer) {
  close_asked_while_printing();
  return TRUE;
}

gboolean on_quit_key(GtkWidget*, GVariant*, gpointer app) {
  g_action_group_activate_action(G_ACTION_GROUP(app), "menu-quit", nullptr);
  return TRUE;
}

// The keys of the menu's Quit work in the dialog too: the modal dialog keeps
// the window, where they are bound, out of the user's reach.
gboolean give_dialog_the_quit_keys(gpointer) {
  g_open_dialog->find_source = 0;
  GtkApplication* app = gtk_window_get_application(g_open_dialog->window);
  const GType dialog_type = g_type_from_name("GtkPrintUnixDialog");
  if (!app || dialog_type == 0) return G_SOURCE_REMOVE;
  g_auto(GStrv) accels = gtk_application_get_accels_for_action(app, "app.menu-quit");
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    auto* dialog = static_cast<GtkWindow*>(item->data);
    if (!G_TYPE_CHECK_INSTANCE_TYPE(dialog, dialog_type) ||
        gtk_window_get_transient_for(dialog) != g_open_dialog->window) {
      continue;
    }
    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_shortcut_controller_set_scope(GTK_SHORTCUT_CONTROLLER(keys), GTK_SHORTCUT_SCOPE_GLOBAL);
    for (char** accel = accels; accel && *accel; ++accel) {
      GtkShortcutTrigger* trigger = gtk_shortcut_trigger_parse_string(*accel);
      if (!trigger) continue;
      gtk_shortcut_controller_add_shortcut(
          GTK_SHORTCUT_CONTROLLER(keys),
          gtk_shortcut_new(trigger, gtk_callback_action_new(on_quit_key, app, nullptr)));
    }
    gtk_widget_add_controller(GTK_WIDGET(dialog), keys);
  }
  g_list_free(windows);
  return G_SOURCE_REMOVE;
}

gboolean close_window(gpointer window) {
  gtk_window_close(GTK_WINDOW(window));
  return G_SOURCE_REMOVE;
}

// Runs the dialog for the page's print; true when the user printed.
bool run_dialog(WebKitPrintOperation* operation, GtkWindow* window) {
  OpenDialog open{window};
  g_open_dialog = &open;
  const gulong close_handler =
      window ? g_signal_connect(window, "close-request", G_CALLBACK(on_close_request), nullptr) : 0;
  // Runs in the dialog's loop, once the dialog is on show.
  if (window) {
    open.find_source =
        g_idle_add_full(G_PRIORITY_HIGH, give_dialog_the_quit_keys, nullptr, nullptr);
  }

  const bool printed =
      webkit_print_operation_run_dialog(operation, window) == WEBKIT_PRINT_OPERATION_RESPONSE_PRINT;

  if (close_handler) g_signal_handler_disconnect(window, close_handler);
  if (open.find_source) g_source_remove(open.find_source);
  g_open_dialog = nullptr;
  // Closed once the page's print has returned: the window holds the web view
  // that is printing.
  if (open.close_asked && window) {
    g_idle_add_full(G_PRIORITY_HIGH, close_window, g_object_ref(window), g_object_unref);
  }
  return printed;
}

gboolean on_print(WebKitWebView* view, WebKitPrintOperation* operation, gpointer) {
  if (!pdf_path_for_tests().empty()) {
    print_to_file(operation, pdf_path_for_tests());
    return TRUE;
  }
  if (!policy().admit(page_of(view))) return TRUE;  // refused: nothing happens
  GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view));
  GtkWindow* window = GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
  // The view outlives the dialog's loop even when its window closes meanwhile.
  g_object_ref(view);
  const bool printed = run_dialog(operation, window);
  policy().closed(page_of(view), printed);
  if (printed) {
    // Printing goes on after the dialog: the operation lives until it ends.
    g_signal_connect(g_object_ref(operation), "finished", G_CALLBACK(g_object_unref), nullptr);
  }
  g_object_unref(view);
  return TRUE;
}

// A click, touch or key press in the page lets it print again.
gboolean on_input(GtkEventControllerLegacy* controller, GdkEvent* event, gpointer) {
  switch (gdk_event_get_event_type(event)) {
    case GDK_BUTTON_PRESS:
    case GDK_KEY_PRESS:
    case GDK_TOUCH_BEGIN: {
      policy().user_input(page_of(gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller))));
      break;
    }
    default:
      break;
  }
  return FALSE;
}

}  // namespace

void print_attach(GtkPlatform&, WebKitWebView* view) {
  g_object_weak_ref(
      G_OBJECT(view), [](gpointer, GObject* gone) { policy().forget(page_of(gone)); }, nullptr);
  g_signal_connect(view, "print", G_CALLBACK(on_print), nullptr);
  GtkEventController* input = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(input, GTK_PHASE_CAPTURE);
  g_signal_connect(input, "event", G_CALLBACK(on_input), nullptr);
  gtk_widget_add_controller(GTK_WIDGET(view), input);
}

void print_close_dialogs() {
  // The dialog's type, known once a dialog has been made.
  const GType dialog_type = g_type_from_name("GtkPrintUnixDialog");
  if (dialog_type == 0) return;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, dialog_type)) {
      gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_CANCEL);
    }
  }
  g_list_free(windows);
}

void print_to_file_without_dialog(std::string pdf_path) { pdf_path_for_tests() = std::move(pdf_path); }

}  // namespace quilby::shell::gtk
