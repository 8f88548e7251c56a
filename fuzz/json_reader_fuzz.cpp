// Any byte string through the JSON reader and the node reader: nothing may crash, and the
// reader must agree with nlohmann's on which texts are JSON.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_messages.h"
#include "core/json_reader.h"
#include "core/server_node_reader.h"

namespace {

using mirvel::json::Kind;
using mirvel::json::Value;

// Stops at a top-level member named "stop" or at a third element, to reach the early exits.
class StoppingHook : public mirvel::json::TopLevelHook {
public:
  std::optional<std::string> on_key(std::string_view key) override {
    if (key == "stop") return "stopped";
    return std::nullopt;
  }
  std::optional<std::string> on_element(size_t index, const Value&) override {
    if (index == 2) return "stopped";
    return std::nullopt;
  }
};

void walk(const Value& v, std::string& sink) {
  sink += mirvel::json::describe(v);
  auto node = mirvel::read_server_node(v);
  if (!node.ok()) sink += node.error().joined();
  if (v.is_array()) {
    for (const Value& item : v.items()) walk(item, sink);
  } else if (v.is_object()) {
    for (const auto& m : v.members()) walk(m.value, sink);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = mirvel::json::parse(text);
  std::string sink;
  if (doc) {
    walk(doc.value().root(), sink);
  } else {
    sink = doc.error().text();
  }

  StoppingHook hook;
  auto hooked = mirvel::json::parse_prefix(text, &hook);
  if (hooked) walk(hooked.value().root(), sink);

  // nlohmann skips a byte-order mark and stops at a NUL byte; we do neither.
  if (text.substr(0, 3) != "\xEF\xBB\xBF" && text.find('\0') == std::string_view::npos) {
    bool theirs = nlohmann::json::accept(text);
    if (doc && !theirs) abort();
    if (!doc && theirs && doc.error().message != "recursion limit exceeded" &&
        doc.error().message != "number out of range") {
      abort();
    }
  }
  return 0;
}
