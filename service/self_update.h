#pragma once
// The self-update of both programs: checking the two new executables that the desktop program
// names, swapping the changed ones into the install folder with backups beside them, and
// starting the desktop program again (directly, or through a restart of the service).
//
// All error texts are plain texts without a chain. swap_in_update runs on the pipe-server
// thread; run_update and finish_pending_update run on threads of their own and touch no shared
// state of the service.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/build_identity.h"
#include "core/pipe_request.h"
#include "core/release_signature.h"
#include "core/result.h"
#include "platform/env.h"

namespace mirvel::service {

inline constexpr int DESKTOP_EXIT_WAIT_SECS = 15;
inline constexpr std::chrono::milliseconds DESKTOP_EXIT_POLL{200};
inline constexpr int64_t BACKUP_MAX_AGE_MS = 86'400'000;
inline constexpr size_t DIGEST_READ_BLOCK = 65'536;
inline constexpr const char* UPDATE_PENDING_FILE = "update-pending.json";

struct UpdateFlags {
  bool desktop_changed = false;
  bool service_changed = false;
};

// What the update does to the world, replaceable in tests.
struct UpdateHooks {
  std::function<bool()> desktop_running;
  std::function<std::chrono::steady_clock::time_point()> now;
  // The wall clock, which the age of a backup is measured by.
  std::function<std::chrono::system_clock::time_point()> wall_now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Starts the desktop program in the person's session; the error text on failure.
  std::function<Status(const std::filesystem::path& install)> launch_desktop;
  // Starts "<install>/mirvel-service restart", not waited for; failures ignored.
  std::function<void(const std::filesystem::path& service_exe)> start_restart;
  // Lines on standard error.
  std::function<void(std::string_view)> log;
  // The service's stop: ends the wait for the desktop program, and nothing is started after it
  // (update-pending.json stays, so the next start of the service finishes the update).
  std::stop_token stop;
};

// The system's, on env's clock, with a sleep that `stop` cuts short, starting the desktop program
// through env's user session. `env` outlives the hooks.
UpdateHooks system_update_hooks(platform::Env& env, std::stop_token stop = {});

// The install folder (the running executable's folder), or a plain error text.
Result<std::filesystem::path> update_install_dir(platform::Env& env);

// The lower-case hex digest of a file no larger than UPDATE_FILE_LIMIT ("файл больше допустимого"
// otherwise), or the system error.
Result<std::string> file_sha256(platform::Files& files, const std::filesystem::path& path);

// Checks the two new executables the request names, writes update-pending.json and swaps each
// one that differs from the installed program into the install folder: which of the two
// changed. Both files must carry the makers' release signature of `trusted_key` (the build's key
// unless a test names its own), each for its own program, and each one that changes for the
// request's version, which must not be lower than `installed_version` (this build's); anything
// else is refused before anything is swapped. A swap keeps the installed executable's path
// naming a whole program at every moment.
Result<UpdateFlags> swap_in_update(platform::Env& env, const pipe::UpdateRequest& request);
Result<UpdateFlags> swap_in_update(platform::Files& files, const pipe::UpdateRequest& request,
                                   const std::filesystem::path& install,
                                   std::string_view trusted_key = release_public_key(),
                                   std::string_view installed_version = build_version());

// Removes the staged copies of new executables that an update ended by a crash left in the
// install folder. Called at service start before any request is served.
void remove_staging_copies(platform::Env& env);
void remove_staging_copies(platform::Files& files, const std::filesystem::path& install);

// Named points of an update, for tests that end the service at each of them: "staging" (part
// of a file copied), "staged" (copied and checked), "flushed", "backed-up" and "replaced" (the
// steps of its swap), each with the installed executable's file name. Nothing observes them in
// the product.
using UpdateStepObserver = void (*)(std::string_view exe_name, std::string_view step);
void set_update_step_observer(UpdateStepObserver observer);

// Returns once no desktop program runs, after DESKTOP_EXIT_WAIT_SECS, or at the stop; never
// ends it.
void wait_for_desktop_exit(const UpdateHooks& hooks);

void run_update(platform::Env& env, bool service_changed, std::stop_token stop);
void run_update(platform::Files& files, bool service_changed, const std::filesystem::path& install,
                const UpdateHooks& hooks);

// Starts the installed desktop program as the person signed in at the machine.
Status launch_in_user_session(platform::UserSession& session, const std::filesystem::path& install);

void finish_pending_update(platform::Env& env, std::stop_token stop);
void finish_pending_update(platform::Files& files, const std::filesystem::path& install, const UpdateHooks& hooks);

}  // namespace mirvel::service
