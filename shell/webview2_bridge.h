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
#include <optional>
#include <string>
#include <string_view>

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
  PageMessage call;  // {cmd, args, id, token, …}
};

// A web message is a call of the program's own page when the document that sent it is of the
// page's origin and the message, a JSON object or a JSON text holding one, carries `token`, a
// text "cmd" and a whole number "id" of 0 or more. Anything else: nullopt, and it gets no answer.
std::optional<BridgeCall> accept_bridge_message(std::string_view source, std::string_view message_json,
                                                std::string_view token);

// The answer to call `id`: {"id":N,"ok":true,"value":…} or {"id":N,"ok":false,"error":…}.
// A value that is not JSON becomes the refusal "the answer is not JSON".
std::string bridge_answer(int64_t id, bool ok, std::string_view value_json);

// The header text of an embedded file's answer, lines joined by CR LF: its content type and,
// for a page, its completed policy.
std::string webview2_response_headers(const PageResponse& response);

}  // namespace mirvel::shell
