#pragma once
// The Windows form of a checked address: WinHTTP's own reading of it, which the HTTP facility
// requests as it stands.

#include "platform/winhttp_windows.h"
#include "shell/http_scope.h"

namespace mirvel::shell {

const platform::winhttp::CrackedUrl& cracked_url(const ParsedUrl& url);

}  // namespace mirvel::shell
