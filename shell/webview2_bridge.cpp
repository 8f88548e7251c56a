#include "shell/webview2_bridge.h"

#include "shell/page_calls.h"

namespace mirvel::shell {

using nlohmann::json;

bool webview2_own_address(std::string_view uri) { return uri.starts_with(kWebView2OwnPages); }

std::optional<std::string> webview2_request_path(std::string_view uri) {
  if (!webview2_own_address(uri)) return std::nullopt;
  std::string_view path = uri.substr(kWebView2Origin.size());
  return std::string(path.substr(0, path.find_first_of("?#")));
}

std::optional<BridgeCall> accept_bridge_message(std::string_view source, std::string_view message_json,
                                                std::string_view token) {
  if (!webview2_own_address(source) || token.empty()) return std::nullopt;
  json m = json::parse(message_json, nullptr, false);
  // postMessage(text) arrives as a JSON text; the object inside it is the call.
  if (m.is_string()) m = json::parse(m.get<std::string>(), nullptr, false);
  if (!m.is_object()) return std::nullopt;
  auto t = m.find("token");
  if (t == m.end() || !t->is_string() || t->get<std::string>() != token) return std::nullopt;
  auto cmd = m.find("cmd");
  if (cmd == m.end() || !cmd->is_string()) return std::nullopt;
  auto id = m.find("id");
  if (id == m.end() || !id->is_number_integer() || id->get<int64_t>() < 0) return std::nullopt;
  return BridgeCall{id->get<int64_t>(), std::move(m)};
}

std::string bridge_answer(int64_t id, bool ok, std::string_view value_json) {
  // The envelope the GTK shell answers with, the call's id put first.
  return "{\"id\":" + std::to_string(id) + "," + page_answer_envelope(ok, value_json).substr(1);
}

std::string webview2_response_headers(const PageResponse& response) {
  std::string text = "Content-Type: " + response.content_type;
  if (response.content_security_policy) text += "\r\nContent-Security-Policy: " + *response.content_security_policy;
  return text;
}

}  // namespace mirvel::shell
