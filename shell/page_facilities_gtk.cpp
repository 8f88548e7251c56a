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
      std::string why = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      return answer(false, json("не удалось открыть адрес: " + why).dump());
    }
    answer(true, "null");
  }

  void open_file(Window& window, const json& options, PageAnswer answer) override {
    auto& w = static_cast<GtkWindowHandle&>(window);
    std::string title =
        options.contains("title") && options["title"].is_string() ? options["title"].get<std::string>() : "";
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(w.widget()),
                                                                GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    if (options.contains("filters") && options["filters"].is_array()) {
      for (const json& f : options["filters"]) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        // A name that is no text is none: value() would throw from the main loop and end the program.
        const std::string name = f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>() : "";
        gtk_file_filter_set_name(filter, name.c_str());
        if (f.contains("extensions") && f["extensions"].is_array()) {
          for (const json& e : f["extensions"]) {
            if (!e.is_string()) continue;
            std::string ext = e;
            // GTK's patterns are case-sensitive; Windows' extensions are not.
            gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
            char* upper = g_ascii_strup(ext.c_str(), -1);
            gtk_file_filter_add_pattern(filter, ("*." + std::string(upper)).c_str());
            g_free(upper);
          }
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
      }
    }
    auto* pending = new PageAnswer(std::move(answer));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<PageAnswer> a(static_cast<PageAnswer*>(data));
                       std::string result = "null";
                       if (response == GTK_RESPONSE_ACCEPT) {
                         char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                         if (path) result = json(std::string(path)).dump();
                         g_free(path);
                       }
                       (*a)(true, result);
                       g_object_unref(d);
                     }),
                     pending);
    // Shown without a nested loop; the answer comes with the response.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }
};

}  // namespace

std::unique_ptr<PageFacilities> gtk_page_facilities() { return std::make_unique<GtkPageFacilities>(); }

}  // namespace mirvel::shell
