/*
 * Serves two requests of a page on the desktop: opening an address and choosing one file. An
 * address is answered before open_url returns; a file choice is answered later, from the chooser's
 * response signal, so its answer moves to the heap and travels as the signal's data. An answer is
 * JSON text either way: null or the path on success, a string with the reason on refusal. File
 * filters pass from extensions to glob patterns and then into a GtkFileFilter.
 */
#include "shell/page_facilities_gtk.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "shell/window_gtk.h"

namespace mirvel::shell {
namespace {

using nlohmann::json;

class GtkPageFacilities final : public PageFacilities {
public:
  void open_url(Window&, const std::string& url, PageAnswer answer) override {
    GError* err = nullptr;
    // The default browser, through GIO: the address is never handed to a shell.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
      // Copied before the error is freed, as the message belongs to it.
      std::string why = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      return answer(false, json("не удалось открыть адрес: " + why).dump());
    }
    answer(true, "null");
  }

  void open_file(Window& window, const FileDialogOptions& options, PageAnswer answer) override {
    auto& w = static_cast<GtkWindowHandle&>(window);
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(options.title.c_str(), GTK_WINDOW(w.widget()),
                                                                GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    for (const FileFilter& f : options.filters) {
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), gtk_file_filter_of(f));
    }
    // The handler runs after this call has returned, so the answer cannot stay on the stack.
    auto* pending = new PageAnswer(std::move(answer));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       // Takes the answer back into ownership, so it is freed when the handler
                       // ends.
                       std::unique_ptr<PageAnswer> a(static_cast<PageAnswer*>(data));
                       // Cancelling or closing the chooser is no failure: the page gets true with
                       // null.
                       std::string result = "null";
                       if (response == GTK_RESPONSE_ACCEPT) {
                         char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                         if (path) result = json(std::string(path)).dump();
                         g_free(path);
                       }
                       (*a)(true, result);
                       // Drops the reference that gtk_file_chooser_native_new gave; until the
                       // response it keeps the chooser alive.
                       g_object_unref(d);
                     }),
                     pending);
    // Shown without a nested loop; the answer comes with the response.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }
};

}  // namespace

std::vector<std::string> gtk_file_patterns(const FileFilter& filter) {
  std::vector<std::string> patterns;
  for (const std::string& ext : filter.extensions) {
    std::string pattern = "*.";
    for (char c : ext) {
      // Only ASCII letters have two cases here; digits and the bytes of other UTF-8 letters pass
      // unchanged, so "mp4" becomes "*.[mM][pP]4".
      const char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
      if (lower == upper) {
        pattern += c;
      } else {
        pattern += {'[', lower, upper, ']'};
      }
    }
    patterns.push_back(std::move(pattern));
  }
  return patterns;
}

GtkFileFilter* gtk_file_filter_of(const FileFilter& filter) {
  GtkFileFilter* made = gtk_file_filter_new();
  gtk_file_filter_set_name(made, filter.name.c_str());
  for (const std::string& pattern : gtk_file_patterns(filter)) gtk_file_filter_add_pattern(made, pattern.c_str());
  return made;
}

std::unique_ptr<PageFacilities> gtk_page_facilities() { return std::make_unique<GtkPageFacilities>(); }

}  // namespace mirvel::shell
