#pragma once
// The page's permissions: which operations of the shell's own facilities a page may call, from
// which window, and the address scopes of the HTTP facility and the opener. The program's own
// commands are not in the list. Built once before the shell starts; read-only afterwards, so
// any thread may consult it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvel::shell {

struct UrlScope {
  int number = 0;
  std::vector<std::string> allow;  // patterns: "https://<host>/*", "https://*"
  std::vector<std::string> deny;
};

struct CommandGrant {
  std::string operation;                    // "shell:http.open", …
  bool local_only = true;                   // only the program's own page
  std::vector<std::string> windows{"main"};  // exact window labels
  std::optional<int> scope;                  // the UrlScope the operation is limited to
};

struct PageAccessList {
  std::vector<CommandGrant> allowed;
  std::vector<CommandGrant> denied;
  std::vector<UrlScope> scopes;

  const CommandGrant* grant(std::string_view operation) const;
  const UrlScope* scope(int number) const;
};

// Operations of the shell's own facilities are named "shell:<facility>.<operation>"; every
// other name is one of the program's commands.
bool is_shell_operation(std::string_view name);

struct Route {
  enum class Kind { Facility, Command, Refused };
  Kind kind = Kind::Refused;
  const CommandGrant* grant = nullptr;  // for Facility
  std::string refusal;                  // for Refused
};

// Where a call from a page goes. A shell operation needs a grant whose window list holds the
// caller's window and, for a local-only grant, the program's own page. The program's commands
// are answered only for the own page in window "main".
Route route_call(const PageAccessList& list, std::string_view name, std::string_view window, bool own_page);

// Scope 6 of the opener: the text begins with "https://", letters as they stand.
bool opener_allows(std::string_view url);

}  // namespace mirvel::shell
