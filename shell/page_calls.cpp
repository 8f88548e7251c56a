#include "shell/page_calls.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "core/subscription.h"

namespace mirvel::shell {

using nlohmann::json;

std::string page_answer_envelope(bool ok, std::string_view value_json) {
  std::string envelope = std::string("{\"ok\":") + (ok ? "true,\"value\":" : "false,\"error\":") +
                         (value_json.empty() ? std::string("null") : std::string(value_json)) + "}";
  if (!json::accept(envelope)) envelope = R"({"ok":false,"error":"the answer is not JSON"})";
  return envelope;
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

PageCalls::PageCalls(App& app, const PageAccessList& access, CommandHandler commands, SerialWorker& command_thread,
                     PageFacilities& facilities, HttpFacility* http)
    : app_(app),
      access_(access),
      commands_(std::move(commands)),
      command_thread_(command_thread),
      facilities_(facilities),
      http_(http) {}

void PageCalls::call(Window& w, bool own_page, const json& m,
                     std::function<void(bool ok, const std::string& value_json)> reply) {
  PageAnswer answer = [this, reply](bool ok, std::string value_json) {
    app_.post([reply, ok, value_json = std::move(value_json)] { reply(ok, value_json); });
  };
  if (!m.contains("cmd") || !m["cmd"].is_string()) {
    return reply(false, json("invalid message").dump());
  }
  std::string name = m["cmd"];
  json args = m.contains("args") && m["args"].is_object() ? m["args"] : json::object();
  Route route = route_call(access_, name, w.label(), own_page);
  switch (route.kind) {
    case Route::Kind::Refused:
      return reply(false, json(route.refusal).dump());
    case Route::Kind::Facility:
      return facility_call(w, name, args, answer);
    case Route::Kind::Command: {
      CommandCall call{name, args.dump(), w.label(), nullptr};
      auto once = std::make_shared<std::atomic<bool>>(false);
      call.reply = [answer, once](bool ok, std::string value) {
        if (!once->exchange(true)) answer(ok, std::move(value));
      };
      command_thread_.post([this, call = std::move(call), answer, name]() mutable {
        if (!commands_ || !commands_(std::move(call), app_)) {
          answer(false, json("command " + name + " not found").dump());
        }
      });
      return;
    }
  }
}

Status PageCalls::emit(std::string_view event, std::string_view payload_json) {
  std::string name(event);
  if (!valid_event_name(name)) return Error("invalid event name " + name);
  for (const Listener& l : listeners_) {
    if (l.event != name) continue;
    std::string script = "window.mirvelShell && window.mirvelShell.runCallback(" + std::to_string(l.handler) +
                         ", {event: " + json(name).dump() + ", id: " + std::to_string(l.id) +
                         ", payload: " + std::string(payload_json) + "});";
    (void)l.window->run_script(script);
  }
  return ok_status();
}

void PageCalls::forget(const Window& w) {
  std::erase_if(listeners_, [&w](const Listener& l) { return l.window == &w; });
}

void PageCalls::facility_call(Window& w, const std::string& op, const json& args, PageAnswer answer) {
  auto text_arg = [&args](const char* key) -> std::optional<std::string> {
    if (!args.contains(key) || !args[key].is_string()) return std::nullopt;
    return args[key].get<std::string>();
  };
  auto invalid = [&answer, &op](const char* key) {
    answer(false, json("invalid args `" + std::string(key) + "` for command `" + op + "`").dump());
  };
  if (op == "shell:event.listen") {
    auto event = text_arg("event");
    if (!event || !valid_event_name(*event)) return invalid("event");
    if (!args.contains("handler") || !args["handler"].is_number_integer()) return invalid("handler");
    uint64_t id = next_listener_++;
    listeners_.push_back({id, *event, args["handler"].get<int64_t>(), &w});
    return answer(true, std::to_string(id));
  }
  if (op == "shell:event.unlisten") {
    if (!args.contains("eventId") || !args["eventId"].is_number_unsigned()) return invalid("eventId");
    uint64_t id = args["eventId"];
    std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
    return answer(true, "null");
  }
  if (op == "shell:event.emit" || op == "shell:event.emitTo") {
    auto event = text_arg("event");
    if (!event || !valid_event_name(*event)) return invalid("event");
    std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
    Status s = emit(*event, payload);
    return answer(s.ok(), s.ok() ? "null" : json(s.error().joined()).dump());
  }
  if (op == "shell:opener.openUrl") {
    auto url = text_arg("url");
    if (!url) return invalid("url");
    if (!opener_allows(*url)) return answer(false, json(url_refusal(*url)).dump());
    return facilities_.open_url(w, *url, std::move(answer));
  }
  if (op == "shell:dialog.open") {
    json options = args.contains("options") && args["options"].is_object() ? args["options"] : json::object();
    return facilities_.open_file(w, options, std::move(answer));
  }
  if (op.starts_with("shell:http.") && http_) return http_call(op, args, answer);
  answer(false, json(op + " not allowed on window " + w.label()).dump());
}

// The page's fetch, in five steps: open (checks the address, answers the request's id), send
// (answers the head once the body is in), read (the body, base64, then the end), cancel, drop.
void PageCalls::http_call(const std::string& op, const json& args, PageAnswer answer) {
  auto invalid = [&answer, &op](const char* key) {
    answer(false, json("invalid args `" + std::string(key) + "` for command `" + op + "`").dump());
  };
  if (op == "shell:http.open") {
    HttpRequest request;
    if (!args.contains("method") || !args["method"].is_string()) return invalid("method");
    if (!args.contains("url") || !args["url"].is_string()) return invalid("url");
    request.method = args["method"];
    request.url = args["url"];
    if (args.contains("headers")) {
      if (!args["headers"].is_array()) return invalid("headers");
      for (const json& h : args["headers"]) {
        if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string()) return invalid("headers");
        request.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
      }
    }
    if (args.contains("body") && !args["body"].is_null()) {
      if (!args["body"].is_string()) return invalid("body");
      auto body = decode_base64(args["body"].get<std::string>(), Base64Padding::required);
      if (!body) return invalid("body");
      request.body = std::move(*body);
    }
    auto id = http_->open(std::move(request));
    if (!id) return answer(false, json(id.error().joined()).dump());
    return answer(true, std::to_string(*id));
  }
  if (!args.contains("rid") || !args["rid"].is_number_unsigned()) return invalid("rid");
  uint64_t rid = args["rid"];
  if (op == "shell:http.send") {
    // Runs on the facility's transfer thread; `answer` takes it onto the main loop.
    return http_->send(rid, [answer](Result<HttpResponseHead> head) {
      if (!head) return answer(false, json(head.error().joined()).dump());
      json headers = json::array();
      for (const auto& [name, value] : head->headers) headers.push_back({name, value});
      answer(true, json{{"status", head->status}, {"statusText", head->status_text}, {"headers", headers},
                        {"url", head->url}}
                       .dump());
    });
  }
  if (op == "shell:http.read") {
    auto chunk = http_->read(rid);
    if (!chunk) return answer(false, json(chunk.error().joined()).dump());
    if (!*chunk) return answer(true, json{{"done", true}}.dump());
    return answer(true, json{{"done", false}, {"data", encode_base64(**chunk)}}.dump());
  }
  if (op == "shell:http.cancel") {
    http_->cancel(rid);
    return answer(true, "null");
  }
  if (op == "shell:http.drop") {
    http_->drop(rid);
    return answer(true, "null");
  }
  answer(false, json(op + " is no operation of the HTTP facility").dump());
}

}  // namespace mirvel::shell
