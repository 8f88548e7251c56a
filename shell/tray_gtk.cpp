/*
 * Shows a tray icon through libayatana-appindicator, which takes its picture from a file, so
 * build() first writes the pixels as a PNG into a private folder. It then makes a GTK menu, hands
 * both to an indicator and turns that on. A menu choice comes back through the item's "activate"
 * signal to the callback kept from build(). remove() undoes the steps from the indicator down to
 * the file, and the destructor calls it.
 */
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "shell/tray_backend.h"

namespace mirvel::shell {
namespace {

class AppIndicatorTray final : public TrayBackend {
public:
  explicit AppIndicatorTray(std::string folder) : folder_(std::move(folder)) {}
  ~AppIndicatorTray() override { remove(); }

  Status build(const TrayIconSettings& s, std::function<void(const std::string&)> on_menu) override {
    namespace fs = std::filesystem;
    on_menu_ = std::move(on_menu);
    std::error_code ec;
    // Errors are ignored here and in the mkdir, since the folder may exist already; the lstat
    // below decides whether it can be used.
    fs::create_directories(fs::path(folder_).parent_path(), ec);
    (void)mkdir(folder_.c_str(), 0700);
    // Checked before the mode is changed, so a planted link is never followed.
    struct stat st;
    if (lstat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
      return Error("the tray folder " + folder_ + " is not ours");
    }
    // The mkdir leaves the mode of an existing folder alone, so it is set here in either case.
    if (chmod(folder_.c_str(), 0700) != 0) return Error("cannot make the tray folder " + folder_ + " private");
    // Four bytes a pixel with no row padding: a 16 by 16 picture needs exactly 1,024 bytes. The
    // pixbuf below reads by these sizes, so a shorter buffer would be read past its end.
    if (s.image.rgba.size() != size_t(s.image.width) * s.image.height * 4 || s.image.width == 0) {
      return Error("the tray picture is empty");
    }
    std::string name = "mirvel-tray-" + std::to_string(getpid());
    // Set before the save, so remove() also unlinks a file that was only partly written. The
    // process id in the name keeps two running copies from overwriting each other's picture.
    picture_ = folder_ + "/" + name + ".png";
    GBytes* bytes = g_bytes_new(s.image.rgba.data(), s.image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(s.image.width),
                                                  int(s.image.height), int(s.image.width * 4));
    g_bytes_unref(bytes);
    GError* err = nullptr;
    gboolean saved = gdk_pixbuf_save(pixbuf, picture_.c_str(), "png", &err, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string why = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      return Error("cannot write the tray picture: " + why);
    }
    chmod(picture_.c_str(), 0600);

    menu_ = gtk_menu_new();
    // Turns the new menu's floating reference into one this object owns, which remove() gives
    // back.
    g_object_ref_sink(menu_);
    for (const MenuItem& item : s.menu) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.caption.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      // The widget owns this copy of the id and frees it with itself, so the handler doesn't
      // depend on the settings after build() returns.
      g_object_set_data_full(G_OBJECT(w), "mirvel-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                         auto* tray = static_cast<AppIndicatorTray*>(self);
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "mirvel-id"));
                         if (tray->on_menu_ && id) tray->on_menu_(id);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    }
    gtk_widget_show_all(menu_);
    // Without a StatusNotifier host the library falls back to a status icon and looks for the
    // folder in the icon theme's search path; its search reads past the list's end when the
    // folder is missing, so it is put there first.
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool listed = false;
    for (gint i = 0; i < count; ++i) listed = listed || folder_ == paths[i];
    g_strfreev(paths);
    if (!listed) gtk_icon_theme_append_search_path(theme, folder_.c_str());
    // The icon is named without ".png": the library looks the name up in the folder given last.
    indicator_ = app_indicator_new_with_path(s.id.c_str(), name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             folder_.c_str());
    if (!indicator_) return Error("cannot create the tray icon");
    app_indicator_set_title(indicator_, s.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return ok_status();
  }

  void remove() override {
    // Each part is checked by itself, so a second call does nothing and a build() that stopped
    // halfway is still cleared up. The menu's handlers hold a bare pointer to this object, so the
    // menu must be destroyed before the object goes.
    if (indicator_) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
      indicator_ = nullptr;
    }
    if (menu_) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
      menu_ = nullptr;
    }
    if (!picture_.empty()) {
      unlink(picture_.c_str());
      picture_.clear();
    }
  }

private:
  std::string folder_;
  std::string picture_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::function<void(const std::string&)> on_menu_;
};

}  // namespace

std::unique_ptr<TrayBackend> appindicator_tray(const std::string& folder) {
  return std::make_unique<AppIndicatorTray>(folder);
}

}  // namespace mirvel::shell
