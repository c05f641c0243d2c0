// Printing a page: window.print(), or a print the page starts in any other
// way, opens the system's print dialog for the page, parented to its window.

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

gboolean on_print(WebKitWebView* view, WebKitPrintOperation* operation, gpointer) {
  if (!pdf_path_for_tests().empty()) {
    print_to_file(operation, pdf_path_for_tests());
    return TRUE;
  }
  GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view));
  webkit_print_operation_run_dialog(operation, GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr);
  return TRUE;
}

}  // namespace

void print_attach(GtkPlatform&, WebKitWebView* view) {
  g_signal_connect(view, "print", G_CALLBACK(on_print), nullptr);
}

void print_to_file_without_dialog(std::string pdf_path) { pdf_path_for_tests() = std::move(pdf_path); }

}  // namespace quilby::shell::gtk
