#pragma once
// The service manager stand-in's database and control sockets, shared by the manager's side
// (service_manager_linux.cpp) and the service's side (service_control_linux.cpp), which run in
// different processes and meet only here: a service's configuration and status as files under
// /var/lib/mirvel-scm, and one control socket per running service under /run/mirvel-scm.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/fd_linux.h"
#include "platform/paths.h"
#include "platform/service_manager.h"

namespace mirvel::platform::linux_scm {

// Set in a service's environment by the start that made it: the service's name.
inline constexpr const char* kStartedByManager = "MIRVEL_SCM_SERVICE";
// Sent by the manager to see that the dispatcher answers; never reaches the handler.
inline constexpr uint32_t kPing = 0;

// Where the stand-in keeps its database and its services' control sockets.
struct ScmDirs {
  explicit ScmDirs(const Paths& paths)
      : db(paths.machine_path("/var/lib/mirvel-scm")), ctl(paths.machine_path("/run/mirvel-scm")) {}
  std::filesystem::path config_path(std::string_view name) const { return db / (std::string(name) + ".json"); }
  std::filesystem::path status_path(std::string_view name) const { return db / (std::string(name) + ".status.json"); }
  std::filesystem::path log_path(std::string_view name) const { return db / (std::string(name) + ".log"); }
  std::filesystem::path socket_path(std::string_view name) const { return ctl / (std::string(name) + ".sock"); }

  const std::filesystem::path db;
  const std::filesystem::path ctl;
};

// An exclusive lock between processes on a file of the database, held for the object's life.
class FileLock {
public:
  FileLock(const ScmDirs& dirs, const char* file);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

private:
  int fd_ = -1;
};

// Serialises changes of the database between processes.
class DbLock : public FileLock {
public:
  explicit DbLock(const ScmDirs& dirs) : FileLock(dirs, ".lock") {}
};

// Serialises the writes of a service's status between the manager and the service, which cannot
// take the database's lock: a start holds that until the service has reported.
class StatusLock : public FileLock {
public:
  explicit StatusLock(const ScmDirs& dirs) : FileLock(dirs, ".status-lock") {}
};

struct StoredStatus {
  ServiceStatusProcess status;
  uint64_t start_time = 0;
  bool dispatcher = false;
};

// A JSON object of the database, or nothing when it is missing or damaged.
std::optional<nlohmann::json> read_json(const std::filesystem::path& p);
bool write_json(const std::filesystem::path& p, const nlohmann::json& j);

// Field 22 of /proc/PID/stat, or nothing when the process is gone or a zombie.
std::optional<uint64_t> process_start_time(uint32_t pid);

std::optional<StoredStatus> read_status(const ScmDirs& dirs, std::string_view name);
bool write_status(const ScmDirs& dirs, std::string_view name, const StoredStatus& s);

// Reads `n` bytes by `deadline`.
bool read_all(int fd, void* data, size_t n, Deadline deadline);

// Sends one control code to the service's dispatcher; the handler's answer, or nothing when it
// has not come by `deadline` (a hung handler cannot keep the caller, or a lock it holds).
std::optional<uint32_t> deliver(const ScmDirs& dirs, std::string_view name, uint32_t control, Deadline deadline);

}  // namespace mirvel::platform::linux_scm
