/*
 * Decides whether a call from a page goes to a shell facility, to a program command or nowhere.
 * The name's prefix picks the rule: facility operations are looked up in the access list, commands
 * depend only on page and window. Returned grants and scopes point into the list, so it must
 * outlive them and stay unchanged.
 */
#include "shell/access_list.h"

#include <algorithm>

namespace mirvel::shell {

const CommandGrant* PageAccessList::grant(std::string_view operation) const {
  // A denial beats any grant of the same name; its windows and local_only are not looked at.
  for (const CommandGrant& g : denied) {
    if (g.operation == operation) return nullptr;
  }
  for (const CommandGrant& g : allowed) {
    if (g.operation == operation) return &g;
  }
  return nullptr;
}

const UrlScope* PageAccessList::scope(int number) const {
  for (const UrlScope& s : scopes) {
    if (s.number == number) return &s;
  }
  return nullptr;
}

bool is_shell_operation(std::string_view name) { return name.substr(0, 6) == "shell:"; }

Route route_call(const PageAccessList& list, std::string_view name, std::string_view window, bool own_page) {
  // Starts as Refused, so a path that sets no kind lets nothing through.
  Route r;
  if (is_shell_operation(name)) {
    const CommandGrant* g = list.grant(name);
    bool window_matches = g && std::find(g->windows.begin(), g->windows.end(), window) != g->windows.end();
    if (!g || !window_matches || (g->local_only && !own_page)) {
      r.refusal = std::string(name) + " not allowed on window " + std::string(window);
      return r;
    }
    r.kind = Route::Kind::Facility;
    r.grant = g;
    return r;
  }
  if (!own_page || window != "main") {
    r.refusal = "command " + std::string(name) + " not allowed on window " + std::string(window);
    return r;
  }
  r.kind = Route::Kind::Command;
  return r;
}

bool opener_allows(std::string_view url) { return url.substr(0, 8) == "https://"; }

}  // namespace mirvel::shell
