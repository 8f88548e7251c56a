#pragma once
// The page's side of the command bridge, the same under every web view: the script the shell adds
// to each document of its own page before any page script runs (the internals object
// window.mirvelShell with invoke and callbacks, the opener's link-click script, the file dialog's
// alert and confirm), and the bridge's token, which tells the shell that a message comes from
// that script.
//
// The message route of a web view is open to every script of the page and, in some web views, to
// every frame: the token is what only the internals script of the current document holds. So the
// script keeps it out of reach of the page's own scripts (it takes the functions it needs before
// they run and builds the message text itself), and every load of the page gets a token of its
// own, so a token learnt from one document opens nothing once that document is gone.

#include <functional>
#include <string>
#include <string_view>

#include "core/json_reader.h"

namespace mirvel::shell {

// How the internals script reaches the shell.
enum class BridgeTransport {
  // WebKit: window.webkit.messageHandlers.mirvelIpc.postMessage(text), whose promise resolves
  // with the answer envelope's text (page_answer_envelope).
  WebKitMessageHandler,
  // WebView2: window.chrome.webview.postMessage(text); each answer comes back as a web message
  // {"id":N,"ok":true,"value":…} or {"id":N,"ok":false,"error":…} for the call with that id.
  WebView2Messages,
};

// The internals script for the document of `origin` (as location.origin gives it) holding
// `token` (letters and digits only) on the line  const token = '<token>';  It does nothing in a
// subframe or in a document of another origin. Each call is the JSON text
// {"cmd":…,"args":…,"token":…,"id":N}, with ids counting from 1 in each document.
std::string bridge_internals_script(BridgeTransport transport, std::string_view origin, std::string_view token);

// The tokens of one web view. The script in place holds the token of the next load; when a load's
// document has replaced the one before, that token alone is answered, and the next load gets a
// fresh one, which the backend puts into its script. A load that starts and never replaces the
// document leaves the current document's token answered.
class BridgeTokens {
public:
  // `fresh` makes a token from the system's randomness (letters and digits, 32 random bytes or
  // more), and never fails: a guessable token would let any script of any frame call the program.
  explicit BridgeTokens(std::function<std::string()> fresh);

  // The token the internals script must hold for the loads that start from now.
  const std::string& next_load() const { return next_; }
  // The current document's token; empty while none is answered.
  const std::string& current() const { return current_; }

  // The document of a load that started with `token` replaced the one before: from now only it
  // is answered. Answers the new next_load() token, which the backend puts into its script.
  // (A web view whose script cannot change while a load runs may pass next_load().)
  const std::string& committed(std::string_view token);
  const std::string& committed() { return committed(next_); }

  // The page's document is gone (its process ended, the view closes): nothing is answered until a
  // load commits, and that load gets a fresh token. Answers the new next_load() token.
  const std::string& page_gone();

  // True when `message` is an object whose "token" is the current document's.
  bool answers(const json::Value& message) const;

private:
  std::function<std::string()> fresh_;
  std::string next_;
  std::string current_;  // empty while no document of ours is answered
};

}  // namespace mirvel::shell
