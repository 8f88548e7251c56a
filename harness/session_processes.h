#pragma once
// Starting the real programs of a session test (the service, an X server, the desktop program,
// the API stand-in) from this process, and the files they are built as.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"

namespace mirvel::testing {

// The build's program `name` (bin/ of the build folder).
std::string program_path(const std::string& name);

// The program file `name` names: a path as it is, a bare name found in the folders of this
// process's PATH.
std::string program_file(const std::string& name);

// The status as a shell reports it: the exit code, or 128 and the signal.
int shell_status(const platform::ExitStatus& st);

namespace session {

// The system's environment the session's programs are started and reached through.
platform::Env& env();

// Starts a program in a process group of its own with `environment` as its whole environment
// and standard input on the null device; `out` and `err` append to `output_file` when they ask
// for a file. Nothing when it cannot start.
std::optional<platform::ChildProcess> spawn(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& environment, platform::Stdio out,
                                            platform::Stdio err, const std::filesystem::path& output_file = {});

// The first line a pipe carries, without its LF.
std::string first_line(platform::PipeReadEnd& in);

// What of this process's environment every program of the session keeps: PATH, LANG and the
// sanitizers' settings.
std::vector<std::string> base_env();

}  // namespace session
}  // namespace mirvel::testing
