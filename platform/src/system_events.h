#pragma once
// WinINet's settings notifications, the broadcast of an environment change, and the record of
// what the stand-ins did.
//
// On Linux nobody listens: the calls deliver nothing and return at once (well inside the
// broadcast's time-out). Each call, and each change made through a registry key opened for
// writing, is appended to a per-process record, so tests can check what was sent and in which
// order. The record keeps the latest 1024 entries. Thread-safe.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvel::platform {

inline constexpr uint32_t kInternetOptionRefresh = 37;
inline constexpr uint32_t kInternetOptionSettingsChanged = 39;

inline constexpr uint32_t kSmtoAbortIfHung = 0x0002;

// InternetSetOptionW(NULL, option, NULL, 0). Records "internet option {option}". True on success.
bool internet_set_option(uint32_t option);

// SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, area, flags, timeout_ms, NULL).
// Records "broadcast WM_SETTINGCHANGE {area} flags {flags} timeout {timeout_ms}". Never blocks
// longer than timeout_ms. True on success.
bool broadcast_setting_change(std::string_view area, uint32_t flags, uint32_t timeout_ms);

// Appends one entry to the record; the stand-ins call it.
void record_system_event(std::string event);

// The record, oldest first, and its reset.
std::vector<std::string> recorded_system_events();
void clear_recorded_system_events();

// Tests: called with each new entry, on the thread that made it, outside the record's lock. An
// empty function removes the observer.
void set_system_event_observer(std::function<void(const std::string&)> observer);

}  // namespace mirvel::platform
