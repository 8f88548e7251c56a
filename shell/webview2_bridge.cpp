/*
 * Decides which web messages count as calls, and holds or drops answers so that they reach only
 * the document that asked. An accepted call carries its token out; BridgeAnswers compares an
 * answer's token with the current one on arrival and again when posting. The other functions build
 * request paths, answers and header text.
 */
#include "shell/webview2_bridge.h"

#include <cstdint>

#include "core/json_member.h"

namespace mirvel::shell {

bool webview2_own_address(std::string_view uri) { return uri.starts_with(kWebView2OwnPages); }

std::optional<std::string> webview2_request_path(std::string_view uri) {
  if (!webview2_own_address(uri)) return std::nullopt;
  std::string_view path = uri.substr(kWebView2Origin.size());
  return std::string(path.substr(0, path.find_first_of("?#")));
}

std::optional<BridgeCall> accept_bridge_message(std::string_view source, std::string_view message_json,
                                                std::string_view token) {
  if (!webview2_own_address(source) || token.empty()) return std::nullopt;
  auto parsed = json::parse(message_json);
  if (!parsed) return std::nullopt;
  // postMessage(text) arrives as a JSON text; the object inside it is the call.
  if (parsed.value().root().is_string()) {
    // Only one layer of text is unwrapped; a text within it fails the object check.
    parsed = json::parse(parsed.value().root().as_string());
    if (!parsed) return std::nullopt;
  }
  const json::Value& m = parsed.value().root();
  if (!m.is_object()) return std::nullopt;
  const json::Value* t = json::member(m, "token");
  const json::Value* cmd = json::member(m, "cmd");
  const json::Value* id = json::member(m, "id");
  if (!t || !t->is_string() || t->as_string() != token) return std::nullopt;
  if (!cmd || !cmd->is_string()) return std::nullopt;
  // Above INT64_MAX the cast would turn the id negative: 9223372036854775808 would become the
  // lowest int64_t.
  if (!id || id->kind() != json::Kind::UInt || id->as_uint() > uint64_t(INT64_MAX)) return std::nullopt;
  const auto number = static_cast<int64_t>(id->as_uint());
  // m and the members found in it point into the parsed document, so they are read before it is
  // moved.
  return BridgeCall{number, std::make_shared<const json::Document>(std::move(parsed).value()), std::string(token)};
}

void BridgeAnswers::answer(std::string_view token, std::string json) {
  if (token.empty() || token != current_) return;
  held_.emplace_back(std::string(token), std::move(json));
  if (!navigating_) flush();
}

void BridgeAnswers::navigation_started() { navigating_ = true; }

void BridgeAnswers::document_is(std::string_view token) {
  current_ = std::string(token);
  navigating_ = false;
  flush();
}

void BridgeAnswers::navigation_ended() {
  navigating_ = false;
  flush();
}

void BridgeAnswers::flush() {
  // Emptying held_ first keeps this loop valid should post_ lead back into answer().
  auto held = std::exchange(held_, {});
  for (auto& [token, json] : held) {
    if (token == current_) post_(json);
  }
}

// The envelope's own "{" is cut off, so id 7 gives {"id":7,"ok":… as one object.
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
