/*
 * Takes a parsed page message to a refusal, a facility or a queued command, and posts the reply of
 * a routed call to the main loop. Small readers pull typed arguments out of the strict reader's
 * value; a wrong kind gives no text or number, so operations refuse such input rather than convert
 * it. The listen operation fills the listener list that emit walks, and unlisten, forget and end
 * empty it. Other threads reach this object's state only through the shared Delivery, whose null
 * App tells them the shell has ended.
 */
#include "shell/page_calls.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "core/json_member.h"
#include "core/subscription.h"

namespace mirvel::shell {

// The strict reader reads, nlohmann writes.
using njson = nlohmann::json;

namespace {

// A JSON text of `text`, as the page is answered.
std::string text_json(const std::string& text) { return njson(text).dump(); }

using json::member;

std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// The kind must be UInt: a value held as Int, Float or String is refused, so an id is not rounded
// or wrapped on its way to a lookup.
std::optional<uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (!v || v->kind() != json::Kind::UInt) return std::nullopt;
  return v->as_uint();
}

// The object under `key`, or an empty one.
json::Value object_member(const json::Value& object, std::string_view key) {
  // A missing key and a value of another kind read alike: "args":[1] becomes {}, and an operation
  // then refuses the first argument it needs.
  const json::Value* v = member(object, key);
  return v && v->is_object() ? *v : json::Value::object(nullptr, 0);
}

// The value as nlohmann holds it, for what is written on (an event's payload): objects by key, a
// repeated key its last value.
njson written(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return nullptr;
    case json::Kind::Bool: return v.as_bool();
    case json::Kind::UInt: return v.as_uint();
    case json::Kind::Int: return v.as_int();
    case json::Kind::Float: return v.as_float();
    case json::Kind::String: return std::string(v.as_string());
    case json::Kind::Array: {
      njson items = njson::array();
      for (const json::Value& item : v.items()) items.push_back(written(item));
      return items;
    }
    case json::Kind::Object: {
      njson members = njson::object();
      // Assignment rather than insert lets the later member win: {"a":1,"a":2} is written as
      // {"a":2}.
      for (const json::Member& m : v.members()) members[std::string(m.key)] = written(m.value);
      return members;
    }
  }
  return nullptr;
}

}  // namespace

std::string page_answer_envelope(bool ok, std::string_view value_json) {
  std::string envelope = std::string("{\"ok\":") + (ok ? "true,\"value\":" : "false,\"error\":") +
                         (value_json.empty() ? std::string("null") : std::string(value_json)) + "}";
  // The value is spliced in as text, so the finished envelope is parsed as a whole: a value of abc
  // would give {"ok":true,"value":abc}, on which the script's parse would throw. The replacement
  // is a refusal even when `ok` was true.
  if (!njson::accept(envelope)) envelope = R"({"ok":false,"error":"the answer is not JSON"})";
  return envelope;
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Plain ranges instead of isalpha keep the locale out of it, and every byte of a non-ASCII
    // character fails.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Must be constructed on the main loop: Delivery records the constructing thread as the one whose
// posts take no lock.
PageCalls::PageCalls(App& app, const PageAccessList& access, CommandHandler commands, SerialWorker& command_thread,
                     PageFacilities& facilities, HttpFacility* http)
    : delivery_(std::make_shared<Delivery>(app, std::move(commands))),
      access_(access),
      command_thread_(command_thread),
      facilities_(facilities),
      http_(http) {}

void PageCalls::Delivery::post(std::function<void()> task) {
  // On the main loop the end cannot come in between, and the shell may run the task at once,
  // which may well answer again: no lock there.
  if (std::this_thread::get_id() == main_loop) {
    if (app) app->post(std::move(task));
    return;
  }
  // Held while posting, so the end waits for a post under way and nothing posts after it.
  std::lock_guard lock(mu);
  if (app) app->post(std::move(task));
}

App* PageCalls::Delivery::live_app() {
  std::lock_guard lock(mu);
  return app;
}

// May run twice, as the destructor calls it again after an explicit end; the second run finds an
// empty list and a null App and changes nothing.
void PageCalls::end() {
  listeners_.clear();
  std::lock_guard lock(delivery_->mu);
  delivery_->app = nullptr;
}

void PageCalls::call(Window& w, bool own_page, PageMessage message,
                     std::function<void(bool ok, const std::string& value_json)> reply) {
  // Captures the shared Delivery and not `this`, so an answer that arrives after this object is
  // destroyed still has valid state to look at.
  PageAnswer answer = [delivery = delivery_, reply](bool ok, std::string value_json) {
    delivery->post([reply, ok, value_json = std::move(value_json)] { reply(ok, value_json); });
  };
  const json::Value& m = message->root();
  std::optional<std::string> command = text_member(m, "cmd");
  if (!command) return reply(false, text_json("invalid message"));
  const std::string& name = *command;
  json::Value args = object_member(m, "args");
  Route route = route_call(access_, name, w.label(), own_page);
  switch (route.kind) {
    case Route::Kind::Refused:
      return reply(false, text_json(route.refusal));
    case Route::Kind::Facility:
      return facility_call(w, name, args, answer);
    case Route::Kind::Command: {
      // `args` was copied out before the message moves into the call, which keeps the document
      // alive on the command thread.
      CommandCall call{name, std::move(message), args, w.label(), nullptr};
      // The flag is shared because copies of a std::function must agree on it; the first reply
      // through any copy passes and later ones are dropped.
      auto once = std::make_shared<std::atomic<bool>>(false);
      call.reply = [answer, once](bool ok, std::string value) {
        if (!once->exchange(true)) answer(ok, std::move(value));
      };
      command_thread_.post([delivery = delivery_, call = std::move(call), answer, name]() mutable {
        // Asked when the task starts, not when it is queued, since the shell may end while the
        // command waits its turn.
        App* app = delivery->live_app();
        if (!app) return;
        if (!delivery->commands || !delivery->commands(std::move(call), *app)) {
          answer(false, text_json("command " + name + " not found"));
        }
      });
      return;
    }
  }
}

Status PageCalls::emit(std::string_view event, std::string_view payload_json) {
  std::string name(event);
  if (!valid_event_name(name)) return Error("invalid event name " + name);
  // A listener with id 3 and handler 7 gets runCallback(7, {event: …, id: 3, payload: …}). The
  // payload goes in as script source, so it must already be JSON text. A script that fails in one
  // window neither stops the others nor changes the status.
  for (const Listener& l : listeners_) {
    if (l.event != name) continue;
    std::string script = "window.mirvelShell && window.mirvelShell.runCallback(" + std::to_string(l.handler) +
                         ", {event: " + text_json(name) + ", id: " + std::to_string(l.id) +
                         ", payload: " + std::string(payload_json) + "});";
    (void)l.window->run_script(script);
  }
  return ok_status();
}

// Listeners hold a plain pointer that emit follows, so a window's entries have to be gone before
// the window is.
void PageCalls::forget(const Window& w) {
  std::erase_if(listeners_, [&w](const Listener& l) { return l.window == &w; });
}

void PageCalls::facility_call(Window& w, const std::string& op, const json::Value& args, PageAnswer answer) {
  auto invalid = [&answer, &op](const char* key) {
    answer(false, text_json("invalid args `" + std::string(key) + "` for command `" + op + "`"));
  };
  if (op == "shell:event.listen") {
    auto event = text_member(args, "event");
    if (!event || !valid_event_name(*event)) return invalid("event");
    const json::Value* handler = member(args, "handler");
    if (!handler || !handler->is_integer()) return invalid("handler");
    // One counter serves all windows and is not reset, so an id names a single listener for this
    // object's lifetime.
    uint64_t id = next_listener_++;
    int64_t number = handler->kind() == json::Kind::UInt ? static_cast<int64_t>(handler->as_uint()) : handler->as_int();
    listeners_.push_back({id, *event, number, &w});
    return answer(true, std::to_string(id));
  }
  if (op == "shell:event.unlisten") {
    auto id = unsigned_member(args, "eventId");
    if (!id) return invalid("eventId");
    // An unknown id removes nothing and is still answered with null, so unlistening twice is no
    // error.
    std::erase_if(listeners_, [id](const Listener& l) { return l.id == *id; });
    return answer(true, "null");
  }
  if (op == "shell:event.emit" || op == "shell:event.emitTo") {
    auto event = text_member(args, "event");
    if (!event || !valid_event_name(*event)) return invalid("event");
    const json::Value* payload = member(args, "payload");
    Status s = emit(*event, payload ? written(*payload).dump() : "null");
    return answer(s.ok(), s.ok() ? "null" : text_json(s.error().joined()));
  }
  if (op == "shell:opener.openUrl") {
    auto url = text_member(args, "url");
    if (!url) return invalid("url");
    // Checked before the facility is reached, because open_url relies on the address having passed
    // the scope.
    if (!opener_allows(*url)) return answer(false, text_json(url_refusal(*url)));
    return facilities_.open_url(w, *url, std::move(answer));
  }
  if (op == "shell:dialog.open") {
    return facilities_.open_file(w, read_file_dialog_options(object_member(args, "options")), std::move(answer));
  }
  if (op.starts_with("shell:http.") && http_) return http_call(op, args, answer);
  // Also reached by HTTP operations when no HTTP facility was given.
  answer(false, text_json(op + " not allowed on window " + w.label()));
}

// The page's fetch, in five steps: open (checks the address, answers the request's id), send
// (answers the head once the body is in), read (the body, base64, then the end), cancel, drop.
void PageCalls::http_call(const std::string& op, const json::Value& args, PageAnswer answer) {
  auto invalid = [&answer, &op](const char* key) {
    answer(false, text_json("invalid args `" + std::string(key) + "` for command `" + op + "`"));
  };
  if (op == "shell:http.open") {
    HttpRequest request;
    auto method = text_member(args, "method");
    if (!method) return invalid("method");
    auto url = text_member(args, "url");
    if (!url) return invalid("url");
    request.method = std::move(*method);
    request.url = std::move(*url);
    // Headers may be left out, but when present each must be a [name, value] pair of texts; one
    // bad pair refuses the request before anything is opened. Order and repeated names are kept.
    if (const json::Value* headers = member(args, "headers")) {
      if (!headers->is_array()) return invalid("headers");
      for (const json::Value& h : headers->items()) {
        if (!h.is_array()) return invalid("headers");
        auto pair = h.items();
        if (pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return invalid("headers");
        request.headers.emplace_back(std::string(pair[0].as_string()), std::string(pair[1].as_string()));
      }
    }
    // A null body counts as no body. Other bodies arrive as base64, so "YWJj" becomes the three
    // bytes "abc".
    if (const json::Value* body = member(args, "body"); body && !body->is_null()) {
      if (!body->is_string()) return invalid("body");
      auto bytes = decode_base64(body->as_string(), Base64Padding::required);
      if (!bytes) return invalid("body");
      request.body = std::move(*bytes);
    }
    auto id = http_->open(std::move(request));
    if (!id) return answer(false, text_json(id.error().joined()));
    return answer(true, std::to_string(*id));
  }
  // The remaining operations name their request by the id that open answered.
  auto rid = unsigned_member(args, "rid");
  if (!rid) return invalid("rid");
  if (op == "shell:http.send") {
    // Runs on the facility's transfer thread; `answer` takes it onto the main loop.
    return http_->send(*rid, [answer](Result<HttpResponseHead> head) {
      if (!head) return answer(false, text_json(head.error().joined()));
      njson headers = njson::array();
      // Pairs in an array, not an object, keep a header name that occurs twice.
      for (const auto& [name, value] : head->headers) headers.push_back({name, value});
      answer(true, njson{{"status", head->status}, {"statusText", head->status_text}, {"headers", headers},
                         {"url", head->url}}
                       .dump());
    });
  }
  if (op == "shell:http.read") {
    auto chunk = http_->read(*rid);
    if (!chunk) return answer(false, text_json(chunk.error().joined()));
    // Three outcomes: an error is refused above, an empty optional marks the end, and otherwise
    // there are bytes to send on.
    if (!*chunk) return answer(true, njson{{"done", true}}.dump());
    return answer(true, njson{{"done", false}, {"data", encode_base64(**chunk)}}.dump());
  }
  if (op == "shell:http.cancel") {
    // The answer is null whatever the id, so the page does not learn whether a request was there
    // to cancel.
    http_->cancel(*rid);
    return answer(true, "null");
  }
  if (op == "shell:http.drop") {
    http_->drop(*rid);
    return answer(true, "null");
  }
  answer(false, text_json(op + " is no operation of the HTTP facility"));
}

}  // namespace mirvel::shell
