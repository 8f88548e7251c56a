#include "harness/x_server.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "harness/session_processes.h"

namespace mirvel::testing {
namespace {

// MIRVEL_TEST_X_DISPLAYS="FIRST-LAST": the display numbers a machine shared with others leaves
// to these tests; without it the server takes the first free one.
std::vector<std::string> allowed_displays() {
  const char* range = std::getenv("MIRVEL_TEST_X_DISPLAYS");
  int first = 0, last = -1;
  if (!range || std::sscanf(range, "%d-%d", &first, &last) != 2) return {""};
  std::vector<std::string> out;
  for (int n = first; n <= last; ++n) out.push_back(":" + std::to_string(n));
  return out;
}

}  // namespace

XServer::XServer(const std::string& screen) {
  for (const std::string& wanted : allowed_displays()) {
    // The server writes the display's number to its standard output, which is a pipe here, once
    // it is ready; one that cannot have the display it was given ends without a word.
    std::vector<std::string> argv = {"Xvfb"};
    if (!wanted.empty()) argv.push_back(wanted);
    for (const char* a : {"-displayfd", "1", "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset"}) {
      argv.emplace_back(a);
    }
    server_ = session::spawn(argv, session::base_env(), platform::Stdio::pipe, platform::Stdio::null_device);
    if (!server_) return;
    output_ = server_->take_stdout();
    std::string number = output_ ? session::first_line(*output_) : "";
    if (!number.empty()) {
      display_ = ":" + number;
      return;
    }
    (void)server_->terminate();
    (void)server_->wait();
    server_.reset();
    output_.reset();
  }
}

XServer::~XServer() {
  if (server_) {
    (void)server_->terminate();
    (void)server_->wait();
  }
}

void XServer::screenshot(const std::string& name) const {
  std::filesystem::path dir = std::filesystem::path(MIRVEL_BINARY_DIR) / "screenshots";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::vector<std::string> env = session::base_env();
  env.push_back("DISPLAY=" + display_);
  auto import = session::spawn({"import", "-window", "root", (dir / (name + ".png")).string()}, env,
                               platform::Stdio::inherit, platform::Stdio::inherit);
  if (import) (void)import->wait();
}

}  // namespace mirvel::testing
