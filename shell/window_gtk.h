#pragma once
// A window of the GTK shell: a GtkWindow holding one WebKit web view that shows the program's
// own page, with the bridge's message handler, the navigation guard and the close refusal. Its
// size is the settings' where the work area of its monitor has room, else what fits there.
// Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "shell/app_context.h"
#include "shell/page_bridge.h"
#include "shell/page_calls.h"
#include "shell/shell.h"

namespace mirvel::shell {

// The page's own scheme and origin under WebKitGTK.
inline constexpr const char* kPageScheme = "mirvel";
inline constexpr const char* kPageOrigin = "mirvel://localhost";

// True for an address of the program's own page.
bool own_page_address(const char* uri);

class GtkWindowHandle;

// What a window tells the shell that holds it.
class GtkWindowOwner {
public:
  virtual ~GtkWindowOwner() = default;
  // The close button, the window manager's close, Alt+F4: the window stays.
  virtual void close_requested(GtkWindowHandle& window) = 0;
  // The page's process ended without being asked to; `why` is the log's word for it.
  virtual void page_process_ended(GtkWindowHandle& window, const std::string& why) = 0;
  // A new document replaced the one before: what that one registered (its listeners) is gone.
  virtual void document_replaced(GtkWindowHandle& window) = 0;
  // A message that carried the view's bridge token, parsed. `reply` runs exactly once, on the
  // main thread.
  virtual void page_call(GtkWindowHandle& window, PageMessage message,
                         std::function<void(bool ok, const std::string& value_json)> reply) = 0;
};

class GtkWindowHandle final : public Window {
public:
  GtkWindowHandle(GtkWindowOwner& owner, WebKitWebContext* web_context, const WindowSettings& settings);
  ~GtkWindowHandle() override = default;

  const std::string& label() const override { return label_; }
  Result<Size> outer_size() const override;
  Result<Size> inner_size() const override;
  Status set_size(Size inner) override;
  Status show() override;
  Status unminimize() override;
  Status set_focus() override;
  Status hide() override;
  Status load(std::string_view url) override;
  Status run_script(std::string_view script) override;

  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }
  const std::string& start_url() const { return start_url_; }
  // At the end only: nothing may use this window afterwards.
  void destroy();
  const BridgeTokens& bridge_tokens() const { return tokens_; }
  // True while the web view shows the program's own page.
  bool shows_own_page() const { return own_page_address(webkit_web_view_get_uri(view_)); }

private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static void on_monitors_changed(GdkScreen*, gpointer self);
  // The internals script for the loads that start from now, holding `token`.
  void put_internals(const std::string& token);
  // The client size the monitor the window is on gives, keeping the window's shape: the
  // settings' where there is room, smaller where its squared frame would not fit the work area.
  void fit_to_monitor();

  GtkWindowOwner& owner_;
  std::string label_;
  std::string start_url_;
  // Held by the internals script of this view's main frame only; see shell/page_bridge.h.
  BridgeTokens tokens_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // the view's
  WebKitUserScript* internals_ = nullptr;        // the one in content_
  int wanted_width_ = 0, wanted_height_ = 0;     // the settings' client area
  gulong monitors_changed_ = 0;                  // on the screen, which outlives the window
};

}  // namespace mirvel::shell
