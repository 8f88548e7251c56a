#pragma once
// The page bridge as the WebView2 backend carries it, without a WebView2 type, so its rules are
// tested on every system: the page's origin, which web messages are calls of the program's own
// page, the answer sent back, and the header text of an embedded file's response (the script
// each document gets is shell/page_bridge.h's, over its WebView2 transport).
//
// WebView2 delivers a message of any frame's document with the address of the document that
// sent it, and the document-start script runs in every frame: only the top document of our
// origin holds the current document's token.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/page_assets.h"
#include "shell/page_calls.h"

namespace mirvel::shell {

// The page's origin: WebView2 serves no scheme of ours, so the page lives under the plain-HTTP
// form of one, answered from the embedded files by the resource filter, never by the network.
inline constexpr std::string_view kWebView2Origin = "http://mirvel.localhost";
inline constexpr std::string_view kWebView2OwnPages = "http://mirvel.localhost/";
inline constexpr std::string_view kWebView2ResourceFilter = "http://mirvel.localhost/*";

// True for an address of the page's origin ("http://mirvel.localhost/…"), letters as they stand.
bool webview2_own_address(std::string_view uri);

// The request path of an address of the page's origin (from its "/" up to a "?" or "#");
// nullopt for any other address.
std::optional<std::string> webview2_request_path(std::string_view uri);

struct BridgeCall {
  int64_t id = 0;
  PageMessage call;   // {cmd, args, id, token, …}
  std::string token;  // the token it carried: the load that asked
};

// A web message is a call of the program's own page when the document that sent it is of the
// page's origin and the message, a JSON object or a JSON text holding one, carries `token`, a
// text "cmd" and a whole number "id" of 0 or more. Anything else: nullopt, and it gets no answer.
std::optional<BridgeCall> accept_bridge_message(std::string_view source, std::string_view message_json,
                                                std::string_view token);

// The answers on their way back to the page. A posted web message goes to whichever document
// is the top one when the runtime delivers it, and every document counts its call ids from 1:
// an answer to a document that has gone would settle the call of the same id of the next one.
// So each answer is kept with the token of the load that asked and posted only to that load's
// document: dropped once another document replaced it (or none is there), and held while a
// navigation of ours is under way, until it is known whether that navigation replaces the
// document (the runtime may commit it before its event reaches us, and a message posted then
// would reach the new document).
class BridgeAnswers {
public:
  explicit BridgeAnswers(std::function<void(const std::string& json)> post) : post_(std::move(post)) {}

  // An answer for the document of the load with `token`.
  void answer(std::string_view token, std::string json);
  // A navigation to the page's own address started: answers wait.
  void navigation_started();
  // The document of the load with `token` is the top one now ("": none is); answers of other
  // loads are dropped, and the waiting ones of this load go out.
  void document_is(std::string_view token);
  // The navigation ended without a document of its own: the one before stays and gets its
  // waiting answers.
  void navigation_ended();

  size_t waiting() const { return held_.size(); }

private:
  void flush();

  std::function<void(const std::string&)> post_;
  std::string current_;
  bool navigating_ = false;
  std::vector<std::pair<std::string, std::string>> held_;  // token, answer
};

// The answer to call `id`: {"id":N,"ok":true,"value":…} or {"id":N,"ok":false,"error":…}.
// A value that is not JSON becomes the refusal "the answer is not JSON".
std::string bridge_answer(int64_t id, bool ok, std::string_view value_json);

// The header text of an embedded file's answer, lines joined by CR LF: its content type and,
// for a page, its completed policy.
std::string webview2_response_headers(const PageResponse& response);

}  // namespace mirvel::shell
