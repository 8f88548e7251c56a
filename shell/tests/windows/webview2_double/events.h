#pragma once
// The subscriptions an object of the double holds: every add_X/remove_X of the SDK lands here,
// and the double raises an event by its name.

#include <unknwn.h>
#include <eventtoken.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace webview2_double::events {

class Table {
public:
  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() { clear(); }

  template <class Handler>
  HRESULT subscribe(const char* event, Handler* handler, EventRegistrationToken* token) {
    if (!handler || !token) return E_INVALIDARG;
    IUnknown* unknown = handler;
    unknown->AddRef();
    token->value = ++last_token_;
    entries_.push_back({event, token->value, unknown});
    return S_OK;
  }

  HRESULT unsubscribe(const char* event, EventRegistrationToken token) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->token == token.value && it->event == event) {
        IUnknown* unknown = it->handler;
        entries_.erase(it);
        unknown->Release();
        return S_OK;
      }
    }
    // The runtime answers S_OK to a token it does not know.
    return S_OK;
  }

  bool subscribed(const char* event) const {
    for (const auto& e : entries_) {
      if (e.event == event) return true;
    }
    return false;
  }

  // Calls every handler of `event` with `args`; a handler may remove itself or others meanwhile,
  // so the list is copied (with references) first.
  template <class Handler, class... Args>
  void raise(const char* event, Args... args) {
    std::vector<IUnknown*> handlers;
    for (const auto& e : entries_) {
      if (e.event == event) {
        e.handler->AddRef();
        handlers.push_back(e.handler);
      }
    }
    for (IUnknown* h : handlers) {
      static_cast<Handler*>(h)->Invoke(args...);
      h->Release();
    }
  }

  // The runtime lets go of every handler when the view closes: that breaks the cycles between a
  // program's handlers and the objects they hold.
  void clear() {
    auto entries = std::move(entries_);
    entries_.clear();
    for (auto& e : entries) e.handler->Release();
  }

private:
  struct Entry {
    std::string event;
    int64_t token;
    IUnknown* handler;
  };
  std::vector<Entry> entries_;
  int64_t last_token_ = 0;
};

}  // namespace webview2_double::events
