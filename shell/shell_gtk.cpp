// The shell over GTK 3 and WebKitGTK 4.1: the application and its main loop. Every GTK and
// WebKit call happens on the main thread; other threads reach it through App::post.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>


#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "shell/page_facilities_gtk.h"
#include "shell/shell_core.h"
#include "shell/test_control_gtk.h"
#include "shell/tray_backend.h"
#include "shell/web_context_gtk.h"
#include "shell/web_helpers.h"
#include "shell/window_gtk.h"

namespace mirvel::shell {
namespace {


class GtkShell final : public ShellCore, public GtkWindowOwner, public GtkShellUnderTest {
public:
  GtkShell(ShellConfig config, AppContext context) : ShellCore(std::move(config), std::move(context)) {}
  ~GtkShell() override { end_core(); }

  Status prepare();
  int run() override;

  Window* window(std::string_view label) override { return gtk_window(label); }
  Status build_tray(TrayIconSettings settings) override {
    if (tray_) return Error("the tray icon exists already");
    tray_settings_ = std::move(settings);
    std::string folder = std::string(g_get_user_runtime_dir()) + "/" + context_.app.identifier;
    tray_ = appindicator_tray(folder);
    Status s = tray_->build(*tray_settings_, [this](const std::string& id) {
      if (tray_settings_ && tray_settings_->on_menu) tray_settings_->on_menu(*this, id);
    });
    if (!s) {
      tray_.reset();
      tray_settings_.reset();
    }
    return s;
  }
  void exit(int status) override {
    post([this, status] {
      exit_status_ = status;
      gtk_main_quit();
    });
  }
  void post(std::function<void()> task) override {
    // Work that arrives while the shell ends would find its windows gone.
    auto* t = new std::function<void()>([this, task = std::move(task)] {
      if (!ending_) task();
    });
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        t, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void close_requested(GtkWindowHandle& w) override { on_close_requested(w); }
  // The page comes back, or, when it keeps dying, the person is told where the log is.
  void page_process_ended(GtkWindowHandle& w, const std::string& why) override;
  // The listeners of the document before are gone with it; the new one registers its own.
  void document_replaced(GtkWindowHandle& w) override { calls_->forget(w); }
  void page_call(GtkWindowHandle& w, PageMessage message,
                 std::function<void(bool ok, const std::string& value_json)> reply) override {
    calls_->call(w, w.shows_own_page(), std::move(message), std::move(reply));
  }

  App& app() override { return *this; }
  GtkWindowHandle* gtk_window(std::string_view label) override {
    for (auto& w : windows_) {
      if (w->label() == label) return w.get();
    }
    return nullptr;
  }
  const TrayIconSettings* tray_settings() const override { return tray_settings_ ? &*tray_settings_ : nullptr; }
  bool page_given_up() const override { return message_shown_; }
  bool ending() const override { return ending_; }

private:
  static gboolean run_setup(gpointer self);
  [[noreturn]] void fatal(const std::string& what) override;
  void end_web_helpers();

  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<GtkWindowHandle>> windows_;
  std::optional<TrayIconSettings> tray_settings_;
  std::unique_ptr<TrayBackend> tray_;
  int exit_status_ = 0;
  bool ending_ = false;
  bool message_shown_ = false;
};

Status GtkShell::prepare() {
  namespace fs = std::filesystem;
  fs::path local = fs::path(g_get_user_data_dir()) / context_.app.identifier;
  fs::path data = local / "webview" / "data", cache = local / "webview" / "cache";
  for (const fs::path& p : {local, local / "webview", data, cache}) {
    std::error_code ec;
    fs::create_directories(p, ec);
    fs::permissions(p, fs::perms::owner_all, ec);
  }
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  prepare_core((local / ".cookies").string());
  facilities_ = gtk_page_facilities();

  web_context_ = gtk_page_web_context(data.string(), cache.string(), context_);

  GtkCssProvider* css = gtk_css_provider_new();
  std::string rules;
  for (const WindowSettings& w : context_.app.windows) {
    char colour[64];
    std::snprintf(colour, sizeof colour, "rgba(%u,%u,%u,%.3f)", w.background.red, w.background.green,
                  w.background.blue, w.background.alpha / 255.0);
    rules += "#mirvel-" + w.label + " { background-color: " + colour + "; }\n";
  }
  gtk_css_provider_load_from_data(css, rules.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  if (context_.default_icon && context_.default_icon->rgba.size() ==
                                   size_t(context_.default_icon->width) * context_.default_icon->height * 4) {
    const Icon& icon = *context_.default_icon;
    GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                  int(icon.height), int(icon.width * 4));
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  return ok_status();
}

void GtkShell::fatal(const std::string& what) {
  std::fprintf(stderr, "mirvel-desktop: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

gboolean GtkShell::run_setup(gpointer self) {
  static_cast<GtkShell*>(self)->run_setup_step();
  return G_SOURCE_REMOVE;
}

int GtkShell::run() {
#ifdef MIRVEL_TEST_HOOKS
  if (auto path = config_.environment.value("MIRVEL_TEST_CONTROL"); !path.empty()) {
    auto control = start_gtk_test_control(*this, path, std::move(facilities_));
    if (!control) fatal(control.error().joined());
    facilities_ = std::move(*control);
  }
#endif
  start_page_calls();
  for (const WindowSettings& s : context_.app.windows) {
    auto w = std::make_unique<GtkWindowHandle>(*this, web_context_, s);
    (void)w->load(w->start_url());
    if (s.visible) gtk_widget_show_all(w->widget());
    if (s.visible && s.focused) gtk_window_present(GTK_WINDOW(w->widget()));
    windows_.push_back(std::move(w));
  }
  // Idle priority: after the first layout, so the set-up step reads real sizes.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_setup, this, nullptr);
  gtk_main();
  if (tray_) tray_->remove();
  for (auto& w : windows_) gtk_widget_hide(w->widget());
  // The process ends right after; a command still running must not hold the exit up.
  (void)commands_.release();
  end_web_helpers();
  return exit_status_;
}

void GtkShell::page_process_ended(GtkWindowHandle& w, const std::string& why) {
  if (ending_) return;
  switch (page_process_gone(w, why)) {
    case WebProcessCrashes::Answer::Reload:
      (void)w.load(w.start_url());
      return;
    case WebProcessCrashes::Answer::GiveUp: {
      std::string text = page_given_up_text();
      GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(w.widget()), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                 GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), "Mirvel");
      // Shown without a nested loop: the tray and the commands keep working behind it.
      g_signal_connect_swapped(dialog, "response", G_CALLBACK(gtk_widget_destroy), dialog);
      gtk_widget_show(dialog);
      message_shown_ = true;
      return;
    }
    case WebProcessCrashes::Answer::Nothing:
      return;
  }
}

void GtkShell::end_web_helpers() {
  // The engine's network process writes the page's local storage out when its connection to us
  // closes, after we have gone unless we wait: a next start that follows at once would then read
  // the storage without the last writes. So close the views and the context and wait, bounded.
  ending_ = true;
  calls_->end();
  for (auto& w : windows_) w->destroy();
  if (web_context_) g_object_unref(web_context_);
  web_context_ = nullptr;
  // On a loaded machine the network process takes seconds to write out and end; past the bound
  // a helper that hangs must not keep the program alive, and the log says what may be missing.
  constexpr gint64 kHelpersBoundSeconds = 10;
  gint64 deadline = g_get_monotonic_time() + kHelpersBoundSeconds * G_USEC_PER_SEC;
  while (web_helpers_running()) {
    if (g_get_monotonic_time() >= deadline) {
      log("окно: помощники веб-движка не завершились за " + std::to_string(kHelpersBoundSeconds) +
          " с - последние сохранённые страницей данные могли не записаться");
      return;
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10 * 1000);
  }
}

class GtkBackend final : public ShellBackend {
public:
  Result<std::unique_ptr<Shell>> build(ShellConfig config, AppContext context) override {
    if (!context.assets) return Error("the context has no page");
    if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");
    auto shell = std::make_unique<GtkShell>(std::move(config), std::move(context));
    Status s = shell->prepare();
    if (!s) return std::move(s).error();
    return std::unique_ptr<Shell>(std::move(shell));
  }
};

}  // namespace

std::unique_ptr<ShellBackend> gtk_shell_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace mirvel::shell
