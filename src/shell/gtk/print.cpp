// Printing a page: window.print(), or a print the page starts in any other
// way, opens the system's print dialog for the page.
//
// The engine's own handling does that: with the print signal left to it, it
// opens the toolkit's print dialog (which always offers "Print to File", as
// PDF) as a dialog of the web view's window, and the page's script goes on.
// The shell leaves it so, and only makes sure that an open dialog does not
// keep the program from quitting: the dialog runs a loop of its own, which
// would hold the quit back until someone closed it.

#include "shell/gtk/gtk_platform.hpp"
#include "shell/gtk/test_seams.hpp"

#include <string>

namespace quilby::shell::gtk {
namespace {

std::string& pdf_path_for_tests() {
  static std::string path;
  return path;
}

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

gboolean on_print(WebKitWebView*, WebKitPrintOperation* operation, gpointer) {
  if (pdf_path_for_tests().empty()) return FALSE;  // the engine opens the dialog
  print_to_file(operation, pdf_path_for_tests());
  return TRUE;
}

}  // namespace

void print_attach(GtkPlatform&, WebKitWebView* view) {
  g_signal_connect(view, "print", G_CALLBACK(on_print), nullptr);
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
