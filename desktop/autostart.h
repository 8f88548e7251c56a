#pragma once
// Start with the session: the value "Mirvel" under the current user's Run key, holding the
// running executable's full path in double quotes. The value is the only record of the choice.
// On Linux it lives only in the registry stand-in; nothing starts at sign-in.

#include <cstdint>

#include "core/result.h"
#include "platform/env.h"
#include "platform/registry.h"

namespace mirvel::desktop {

// Fails with "не удалось открыть ветку автозапуска (код {status})".
Result<platform::RegistryKey> open_run_key(platform::Env& env, uint32_t access);

// On writes the value (every time, so it follows the executable), off deletes it (a missing
// value counts as done). Fails with the open error, the system's text when the executable's path
// is unknown, or "не удалось изменить автозапуск (код {status})". No path leaves the key open.
Status set_autostart_impl(platform::Env& env, bool on);

// True when a value named "Mirvel" exists, whatever its type or data. Fails with the open error
// or "не удалось прочитать автозапуск (код {status})".
Result<bool> autostart_enabled_impl(platform::Env& env);

}  // namespace mirvel::desktop
