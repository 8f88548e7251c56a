// desktop-call: runs one of the page's commands in-process, as the shell would, and prints the
// answer. Usage: desktop-call <command> [<arguments as a JSON object>]
//   exit 0: the success value (JSON) on standard output
//   exit 1: the failure value (a bare JSON string) on standard output
//   exit 2: no such command, or the arguments are not JSON (a message on standard error)
// The tool knows no calling window, so hide_window is refused. Downloads trust, beside the
// system's roots, the test root at the path MIRVEL_TEST_API_CA names, as the program's test build
// does.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/command_dispatcher.h"
#include "desktop/event_loop.h"
#include "platform/env.h"
#include "platform/program_arguments.h"

namespace {

class ToolShell : public mirvel::desktop::ShellControl {
public:
  void hide_window(const std::string&, std::function<void(mirvel::Status)> done) override {
    done(mirvel::Error("no window to hide"));
  }
  void request_exit(int) override {}  // the tool ends after the answer anyway
};

[[noreturn]] void finish(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Tasks may still own threads; end without running destructors under them.
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = mirvel::platform::program_arguments(argc, argv);
  if (args.size() < 2 || args.size() > 3) {
    std::cerr << "usage: desktop-call <command> [<arguments as a JSON object>]\n";
    finish(2);
  }
  std::string command = args[1];
  auto arguments = mirvel::json::parse(args.size() == 3 ? args[2] : "{}");
  if (!arguments) {
    std::cerr << "desktop-call: the arguments are not JSON: " << arguments.error().text() << "\n";
    finish(2);
  }

  // The tool's main thread is the loop that answers come home to, from whichever thread gives them.
  std::optional<mirvel::desktop::Answer> answer;
  mirvel::desktop::EventLoop loop;
  mirvel::desktop::Invocation invocation(command, std::move(arguments).value(), std::nullopt,
                                         [&loop, &answer](mirvel::desktop::Answer a) {
                                           loop.post([&answer, a = std::move(a)]() mutable { answer = std::move(a); });
                                         });
  ToolShell shell;
  // Outlives the tasks.
  const auto environment = mirvel::platform::ProcessEnvironment::of_this_process();
  std::unique_ptr<mirvel::platform::Env> env = mirvel::platform::make_system_env(environment);
  std::string test_root;
  if (std::string path = environment.value("MIRVEL_TEST_API_CA"); !path.empty()) {
    auto pem = env->files().read_whole_file(path);
    if (!pem) {
      std::cerr << "desktop-call: the test root cannot be read: " << pem.error().joined() << "\n";
      finish(2);
    }
    test_root = std::move(pem).value();
  }
  mirvel::desktop::TaskPool tasks;
  mirvel::desktop::CommandHost host{shell, tasks, *env, test_root};
  if (!mirvel::desktop::dispatch_command(std::move(invocation), host)) {
    std::cerr << "desktop-call: command " << command << " not found\n";
    finish(2);
  }
  loop.run_until([&answer] { return answer.has_value(); }, std::chrono::hours(24));
  std::cout << answer->json << "\n";
  finish(answer->ok ? 0 : 1);
}
