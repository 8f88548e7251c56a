/*
 * Replaces the two installed executables with copies that passed a digest and release signature
 * check, then brings the desktop program back. swap_in_update stages and checks both files before
 * it swaps either, so a refused file leaves the installed programs as they were. The pending file,
 * written just before the first swap, carries the work across a restart: run_update leaves it when
 * the service must restart, and finish_pending_update acts on it at the next start. That function
 * also undoes a swap cut off halfway, relying on the backup name that swap_exe gives. The
 * overloads taking Env find the install folder and hand over to those taking Files, which hold the
 * logic.
 */
#include "service/self_update.h"

#include <atomic>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/release_signature.h"
#include "core/sha256.h"
#include "core/version_order.h"
#include "core/update_file_limit.h"
#include "platform/executable_format.h"
#include "platform/file_replacement.h"
#include "platform/path_text.h"
#include "platform/staged_copy.h"
#include "platform/user_session.h"
#include "service/core_processes.h"
#include "service/service_log.h"

namespace mirvel::service {

namespace fs = std::filesystem;

namespace {

const char* kTooLarge = "файл больше допустимого";

std::string desktop_file() { return platform::exe_file_name("mirvel-desktop"); }
std::string service_file() { return platform::exe_file_name("mirvel-service"); }

// A backup's name: the executable's name with ".old" appended.
fs::path backup_of(const fs::path& exe) {
  // The suffix is appended to the whole name, so "a.exe" becomes "a.exe.old"; replacing the
  // extension would give "a.old", which no longer tells the full name.
  fs::path b = exe;
  b += ".old";
  return b;
}

// Atomic because it may be set on one thread while an update runs on another; null means that
// nobody observes.
std::atomic<UpdateStepObserver> step_observer{nullptr};

void step(const fs::path& exe, std::string_view name) {
  // Loaded once, so the pointer that is tested is also the one that is called.
  if (UpdateStepObserver o = step_observer.load()) o(platform::path_text(exe.filename()), name);
}

// A client-named executable, checked and copied into a staging file of the install folder.
struct CheckedExe {
  // Not in place yet: swap_exe has to finish and commit it.
  platform::FileReplacement staged;
  // The version named by the signature, which swap_in_update compares with the request's only for
  // a program that changes.
  std::string signed_version;
};

// Checks the file at `path` for `target` while copying it into the install folder: a program,
// within the size limit, of the expected digest, signed by `trusted_key` as `program`.
Result<CheckedExe> verify_exe(platform::Files& files, const std::string& path, std::string_view expected,
                              const fs::path& target, std::string_view trusted_key, std::string_view program) {
  // Also the answer when the file cannot be opened at all.
  const std::string not_a_program = path + " - не программа Windows";
  auto source = files.open_source_file(platform::text_path(path));
  if (!source) return Error(not_a_program);

  // Serves both the probe of the first bytes and the copy loop: what the probe read stays here and
  // becomes the first chunk.
  std::string block(DIGEST_READ_BLOCK, '\0');
  size_t have = 0;
  const size_t magic = platform::executable_signature_size();
  // A read may give fewer bytes than asked for, so this goes on until the signature's length is
  // there. A read error or an early end just leaves `have` short, which the next check refuses.
  while (have < magic) {
    auto n = source->read(block.data() + have, block.size() - have);
    if (!n || *n == 0) break;
    have += *n;
  }
  if (have < magic || !platform::has_executable_signature(std::string_view(block.data(), have))) {
    return Error(not_a_program);
  }

  auto unreadable = [&](const std::string& why) { return Error("не прочитать " + path + ": " + why); };
  // Staging begins only after the probe, so a file that is no program never gets a staging file in
  // the install folder.
  auto staged = files.begin_replacement(target, platform::FileAccess::executable);
  if (!staged) return unreadable(staged.error().joined());
  Sha256 digest;
  ReleaseSignatureReader signature;
  uint64_t total = 0;
  // Reads at most one byte past the limit, whatever the file claims its size is.
  while (true) {
    // The first pass counts the probe's bytes, each later one those of the read at the bottom of
    // the loop.
    total += have;
    if (total > UPDATE_FILE_LIMIT) return unreadable(kTooLarge);
    // Digest, signature and staged copy are fed from the same bytes in one pass. Reading the
    // source again for any of them could check something other than what gets installed.
    std::string_view chunk(block.data(), have);
    digest.update(chunk);
    signature.update(chunk);
    if (auto w = staged->write(chunk); !w) return unreadable(w.error().joined());
    step(target, "staging");
    // `total` is at most the limit here, so the subtraction cannot wrap and `want` is at least 1.
    // With 10 bytes left under the limit it asks for up to 11; at exactly the limit it asks for 1,
    // which tells the end of the file from a file too large.
    size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), UPDATE_FILE_LIMIT + 1 - total));
    auto n = source->read(block.data(), want);
    if (!n) return unreadable(n.error().joined());
    if (*n == 0) break;
    have = *n;
  }
  if (!digest_texts_match(digest.hex_digest(), expected)) return Error("сумма " + path + " не сошлась");
  const ReleaseSignatureCheck check = signature.finish(trusted_key);
  switch (check.verdict) {
    // The one verdict that goes on to the program check; the others return.
    case ReleaseSignatureVerdict::signed_by_key: break;
    case ReleaseSignatureVerdict::no_signature: return Error(path + " - нет подписи выпуска Mirvel");
    case ReleaseSignatureVerdict::not_by_key: return Error(path + " - подпись выпуска Mirvel не сошлась");
  }
  // A makers' file of the other program would leave that one dead in this one's place.
  if (check.subject.program != program) {
    return Error(path + " - выпуск другой программы (" + check.subject.program + "), а не " + std::string(program));
  }
  step(target, "staged");
  return CheckedExe{std::move(*staged), std::move(check.subject.version)};
}

// The new program is on disk before anything is touched; the current one gets its backup name
// the way the system lets a running program's file be replaced (Files::set_executable_aside),
// and one rename puts the new one in its place.
Status swap_exe(platform::Files& files, const fs::path& exe, platform::FileReplacement staged) {
  auto not_placed = [&](const Error& e) { return Error("не поставить " + platform::path_text(exe) + ": " + e.joined()); };
  if (auto r = staged.finish(); !r) return not_placed(r.error());
  step(exe, "flushed");
  // One backup is kept for each executable. The result of removing an earlier one is ignored, as
  // there may be none.
  fs::path backup = backup_of(exe);
  (void)files.remove_file(backup);
  // When the executable is missing there is nothing to set aside and nothing to take back, and the
  // new one is simply put in place.
  const bool installed = platform::path_exists(files, exe);
  if (installed) {
    if (auto aside = files.set_executable_aside(exe, backup); !aside) {
      return Error("не отодвинуть " + platform::path_text(exe) + ": " + aside.error().joined());
    }
  }
  step(exe, "backed-up");
  if (auto r = staged.commit(); !r) {
    // The caller gets the commit's error whether or not this undo works. If the executable is
    // still missing afterwards, finish_pending_update renames the backup back at the next start.
    if (installed) (void)files.take_executable_back(exe, backup);
    return not_placed(r.error());
  }
  step(exe, "replaced");
  return ok_status();
}

int64_t ms_since_1970(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 counts as 0, which makes every backup look new, so none is removed for
  // its age.
  return ms < 0 ? 0 : ms;
}

// When the file at `p` last changed; nothing when it is missing or cannot be told.
std::optional<int64_t> last_write_ms(platform::Files& files, const fs::path& p) {
  auto facts = files.file_facts(p);
  // An error and a missing file give the same answer, and the caller then leaves the backup alone.
  if (!facts || facts->kind == platform::FileKind::none) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(facts->written.time_since_epoch()).count();
}

}  // namespace

UpdateHooks system_update_hooks(platform::Env& env, std::stop_token stop) {
  UpdateHooks h;
  // Asks by file name alone, without the install folder, and looks afresh on each call.
  h.desktop_running = [&env] { return !find_processes_by_name(env.processes(), {desktop_file()}).empty(); };
  h.now = [&clock = env.clock()] { return clock.steady_now(); };
  h.wall_now = [&clock = env.clock()] { return clock.system_now(); };
  // Uses the same stop token as h.stop, so a stop cuts the sleep short and the waiting loop then
  // sees it at once.
  h.sleep = [&clock = env.clock(), stop](std::chrono::milliseconds d) { clock.sleep_unless_stopped(stop, d); };
  h.launch_desktop = [&env](const fs::path& install) { return launch_in_user_session(env.user_session(), install); };
  h.start_restart = [&env](const fs::path& service_exe) {
    (void)env.processes().spawn_detached(service_exe, {"restart"}, platform::DetachedOptions{});
  };
  h.log = [](std::string_view line) { log_line(line); };
  h.stop = stop;
  return h;
}

Result<fs::path> update_install_dir(platform::Env& env) {
  auto exe = env.paths().current_exe();
  if (!exe) return Error(exe.error().joined());
  // A bare file name has an empty parent, and paths built on that would point into the current
  // directory.
  if (!exe->has_parent_path() || exe->parent_path().empty()) return Error("не определить папку установки");
  return exe->parent_path();
}

Result<std::string> file_sha256(platform::Files& files, const fs::path& path) {
  auto source = files.open_source_file(path);
  if (!source) return std::move(source).error();
  std::string block(DIGEST_READ_BLOCK, '\0');
  Sha256 digest;
  uint64_t total = 0;
  while (true) {
    auto n = source->read(block.data(), block.size());
    if (!n) return std::move(n).error();
    if (*n == 0) break;
    total += *n;
    // A file of exactly the limit passes and one byte more fails. Since whole blocks are read, up
    // to a block past the limit may be read first.
    if (total > UPDATE_FILE_LIMIT) return Error(kTooLarge);
    digest.update(std::string_view(block.data(), *n));
  }
  return digest.hex_digest();
}

Result<UpdateFlags> swap_in_update(platform::Env& env, const pipe::UpdateRequest& request) {
  auto install = update_install_dir(env);
  if (!install) return std::move(install).error();
  // The trusted key and the installed version are left to their defaults, which are this build's
  // own.
  return swap_in_update(env.files(), request, *install);
}

Result<UpdateFlags> swap_in_update(platform::Files& files, const pipe::UpdateRequest& request,
                                   const fs::path& install, std::string_view trusted_key,
                                   std::string_view installed_version) {
  // An older release, however well signed, may bring back a hole that was mended since.
  if (compare_versions(request.version, installed_version) < 0) {
    return Error("версия обновления ниже установленной " + std::string(installed_version));
  }
  const fs::path desktop_exe = install / desktop_file();
  const fs::path service_exe = install / service_file();
  // Both files are checked even if one proves unchanged later, since the first swap must not
  // happen before the second file has passed.
  auto app = verify_exe(files, request.app_path, request.app_sha256, desktop_exe, trusted_key, "mirvel-desktop");
  if (!app) return std::move(app).error();
  auto service =
      verify_exe(files, request.service_path, request.service_sha256, service_exe, trusted_key, "mirvel-service");
  if (!service) return std::move(service).error();

  auto installed_app = file_sha256(files, desktop_exe);
  auto installed_service = file_sha256(files, service_exe);
  UpdateFlags flags;
  // An installed program that is missing or cannot be hashed counts as changed, so the update puts
  // it back.
  flags.desktop_changed =
      !digest_texts_match(installed_app ? *installed_app : std::string(), request.app_sha256);
  flags.service_changed =
      !digest_texts_match(installed_service ? *installed_service : std::string(), request.service_sha256);
  // Returns before the pending file is written, so an update with nothing to do leaves no work for
  // the next start.
  if (!flags.desktop_changed && !flags.service_changed) return flags;
  // What is installed must be the release the request names; a file equal to the installed one
  // installs nothing, so a release may ship an unchanged program signed for an earlier version.
  auto other_release = [&](const std::string& path, const std::string& signed_version) {
    return Error(path + " - подписан выпуск " + signed_version + ", а не версия обновления");
  };
  // Say release 2.1 ships a new desktop program signed for 2.1 and the same service signed for
  // 2.0: service_changed is false, so the 2.0 is never compared and the update goes on.
  if (flags.desktop_changed && app->signed_version != request.version) {
    return other_release(request.app_path, app->signed_version);
  }
  if (flags.service_changed && service->signed_version != request.version) {
    return other_release(request.service_path, service->signed_version);
  }

  // Written before the swaps so that a crash between them still gets the desktop program started.
  // finish_pending_update looks only at whether the file exists, not at its text. Bytes that are
  // not UTF-8 are replaced, where the default dump would throw.
  nlohmann::json pending = {{"version", request.version}};
  (void)files.write_whole_file(install / UPDATE_PENDING_FILE,
                               pending.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (flags.desktop_changed) {
    if (auto r = swap_exe(files, desktop_exe, std::move(app->staged)); !r) return std::move(r).error();
  }
  if (flags.service_changed) {
    if (auto r = swap_exe(files, service_exe, std::move(service->staged)); !r) return std::move(r).error();
  }
  return flags;
}

void wait_for_desktop_exit(const UpdateHooks& hooks) {
  // Measured on the steady clock, so setting the wall clock neither stretches nor shortens the
  // wait. 15 seconds at 200 ms a poll is about 75 looks.
  const auto deadline = hooks.now() + std::chrono::seconds(DESKTOP_EXIT_WAIT_SECS);
  while (hooks.now() < deadline && !hooks.stop.stop_requested()) {
    // The three ways out look alike to the caller, which has to ask for the stop itself.
    if (!hooks.desktop_running()) return;
    hooks.sleep(DESKTOP_EXIT_POLL);
  }
}

void run_update(platform::Env& env, bool service_changed, std::stop_token stop) {
  auto install = update_install_dir(env);
  if (!install) return;
  run_update(env.files(), service_changed, *install, system_update_hooks(env, stop));
}

void run_update(platform::Files& files, bool service_changed, const fs::path& install, const UpdateHooks& hooks) {
  wait_for_desktop_exit(hooks);
  // A stop leaves the pending file in place; a wait that merely ran out goes on.
  if (hooks.stop.stop_requested()) return;
  if (service_changed) {
    // update-pending.json stays for the restarted service.
    hooks.start_restart(install / service_file());
    // Skips the launch and the removal below, which finish_pending_update does after the restart.
    return;
  }
  (void)hooks.launch_desktop(install);
  (void)files.remove_file(install / UPDATE_PENDING_FILE);
}

Status launch_in_user_session(platform::UserSession& user_session, const fs::path& install) {
  const fs::path program = install / desktop_file();
  auto session = user_session.active_console_session();
  if (!session) return Error("за компьютером сейчас никого нет");
  // A console session can exist with nobody signed in, as at the sign-in screen, so this fails
  // separately from the check above.
  auto token = user_session.query_user_token(*session);
  if (!token) return Error("не получить токен вошедшего - вероятно, никто не вошёл");
  platform::UserToken duplicate = *token;
  // Built from the person's token, so the program sees that person's variables and not the
  // service's.
  auto environment = user_session.create_environment_block(duplicate);
  if (auto r = user_session.create_process_as_user(duplicate, program, install, environment); !r) {
    return Error("не запустить приложение в сеансе человека");
  }
  return ok_status();
}

void set_update_step_observer(UpdateStepObserver observer) { step_observer.store(observer); }

void remove_staging_copies(platform::Env& env) {
  auto install = update_install_dir(env);
  if (!install) return;
  remove_staging_copies(env.files(), *install);
}

void remove_staging_copies(platform::Files& files, const fs::path& install) {
  // Ours are temporary files of the two executables; ".staging-" ones come from earlier versions.
  const std::string prefixes[] = {platform::replacement_temp_prefix(install / desktop_file()),
                                  platform::replacement_temp_prefix(install / service_file()), ".staging-"};
  auto entries = files.list_folder(install);
  if (!entries) return;
  for (const platform::FolderEntry& entry : *entries) {
    const std::string name = platform::path_text(entry.path.filename());
    bool staged = false;
    for (const auto& prefix : prefixes) staged = staged || name.starts_with(prefix);
    // A folder is left alone even when its name has one of the prefixes.
    if (staged && entry.kind != platform::FileKind::folder) (void)files.remove_file(entry.path);
  }
}

void finish_pending_update(platform::Env& env, std::stop_token stop) {
  auto install = update_install_dir(env);
  if (!install) return;
  finish_pending_update(env.files(), *install, system_update_hooks(env, stop));
}

// Restoring must come before the removal of old backups: where the executable is missing, its
// backup may be the only copy left, however old. The pending file comes last, so that the desktop
// program is launched from a restored folder.
void finish_pending_update(platform::Files& files, const fs::path& install, const UpdateHooks& hooks) {
  const std::string names[] = {desktop_file(), service_file()};
  std::vector<std::string> restored;
  for (const auto& name : names) {
    fs::path exe = install / name;
    fs::path backup = backup_of(exe);
    // This is the state between setting the executable aside and committing the new one. When the
    // executable exists, its backup is not used.
    if (!platform::path_exists(files, exe) && platform::path_exists(files, backup)) {
      if (files.rename_file(backup, exe)) restored.push_back(name);
    }
  }
  for (const auto& name : restored) hooks.log("обновление: вернул прежний " + name);

  const int64_t now = ms_since_1970(hooks.wall_now());
  for (const auto& name : names) {
    fs::path backup = backup_of(install / name);
    auto written = last_write_ms(files, backup);
    if (!written || *written <= 0) continue;
    // A backup dated in the future gets age 0 and is kept. The limit is one day: an age of
    // 86,400,000 ms stays and 86,400,001 ms goes.
    int64_t age = now > *written ? now - *written : 0;
    if (age > BACKUP_MAX_AGE_MS) (void)files.remove_file(backup);
  }

  const fs::path pending = install / UPDATE_PENDING_FILE;
  if (!platform::path_exists(files, pending)) return;
  wait_for_desktop_exit(hooks);
  // Leaves the pending file for the next start, unlike a failed launch, which is logged and not
  // tried again because the file is removed either way.
  if (hooks.stop.stop_requested()) return;
  if (auto r = hooks.launch_desktop(install); r) {
    hooks.log("обновление: приложение поднято");
  } else {
    hooks.log("обновление: приложение не поднято - " + r.error().joined());
  }
  (void)files.remove_file(pending);
}

}  // namespace mirvel::service
