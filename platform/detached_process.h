#pragma once
// How Processes::spawn_detached starts a program that outlives its starter (Windows:
// CreateProcessW / CreateProcessAsUserW without waiting).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace mirvel::platform {

// Who the program runs as; the ids are switched before the exec, and a failed switch means no
// exec at all.
struct RunAs {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
};

struct DetachedOptions {
  // The whole environment, or nothing to inherit this process's.
  std::optional<std::vector<std::string>> environment;
  // Standard input from /dev/null; otherwise inherited.
  bool null_stdin = false;
  // Standard output and error: inherited, /dev/null, or appended to a file.
  enum class Output { inherit, null_device, append_file } output = Output::inherit;
  std::filesystem::path output_file;
  // The working folder; inherited when absent.
  std::optional<std::filesystem::path> working_dir;
  std::optional<RunAs> run_as;
};

}  // namespace mirvel::platform
