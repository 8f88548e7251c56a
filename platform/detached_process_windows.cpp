/*
 * Starts a program without waiting for it: the caller's options become a StartPlan with a command
 * line, an environment block and three standard handles, which start_outside_job carries out. An
 * error in preparing the command line, the environment block, the null device or the output file
 * returns before the start. On success only the process id goes back to the caller.
 */
#include <windows.h>

#include "platform/os_error.h"
#include "platform/processes_windows.h"

namespace mirvel::platform {

Result<uint32_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                const DetachedOptions& options) {
  // Windows switches users with a token (the user session's start), never with ids.
  if (options.run_as) return os_error(ERROR_NOT_SUPPORTED);
  auto command_line = command_line_of(program, args);
  if (!command_line) return std::move(command_line).error();
  StartPlan plan;
  plan.program = program;
  plan.command_line = std::move(*command_line);
  plan.working_dir = options.working_dir;
  if (options.environment) {
    auto block = environment_block_of(*options.environment);
    if (!block) return std::move(block).error();
    plan.environment = std::move(*block);
  }
  // These own the handles while the plan holds raw copies, so they must live until
  // start_outside_job has returned.
  OwnedHandle in, out;
  if (options.null_stdin) {
    auto h = open_null_device(true);
    if (!h) return std::move(h).error();
    in = std::move(*h);
  } else {
    in = inheritable_std_handle(STD_INPUT_HANDLE);
  }
  OwnedHandle err;
  switch (options.output) {
    case DetachedOptions::Output::inherit:
      out = inheritable_std_handle(STD_OUTPUT_HANDLE);
      err = inheritable_std_handle(STD_ERROR_HANDLE);
      break;
    case DetachedOptions::Output::null_device: {
      auto h = open_null_device(false);
      if (!h) return std::move(h).error();
      out = std::move(*h);
      break;
    }
    case DetachedOptions::Output::append_file: {
      auto h = open_append_file(options.output_file);
      if (!h) return std::move(h).error();
      out = std::move(*h);
      break;
    }
  }
  plan.std_in = in.get();
  plan.std_out = out.get();
  // The err handle is filled only in the inherit case. With the null device or a file, standard
  // error shares the handle of standard output; the same happens when inheriting yields no open
  // error handle.
  plan.std_err = err.is_open() ? err.get() : out.get();
  // No console of ours, a group of its own (our console's breaks miss it), and out of our job.
  plan.flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  auto started = start_outside_job(std::move(plan));
  if (!started) return std::move(started).error();
  return started->pid;
}

}  // namespace mirvel::platform
