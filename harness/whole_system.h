#pragma once
// The whole system for one test: the real service with the test doubles of the cores, the API
// stand-in over HTTPS handing out the test's own servers, an X server, and the real program with
// the real page, started when the test asks. A test's fixture derives from it and names its
// servers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app_info.h"
#include "harness/program_session.h"
#include "platform/testing/read_file.h"

namespace mirvel::testing {

class WholeSystem : public ::testing::Test {
protected:
  // The account the stand-in knows, and its e-mail code.
  static constexpr const char* kEmail = "demo@mirvel.test";
  static constexpr const char* kCode = "246810";

  explicit WholeSystem(nlohmann::json profiles) : profiles_(std::move(profiles)) {}

  void SetUp() override {
    ASSERT_TRUE(service_.ok()) << "the service did not start:\n" << service_.log();
    ASSERT_TRUE(x_.ok()) << "Xvfb did not start";
    ASSERT_TRUE(api_.ok()) << "the API stand-in did not start";
    ASSERT_TRUE(api_.set_state({{"profiles", profiles_}}));
  }

  void TearDown() override {
    if (!HasFailure()) return;
    if (program_) std::fprintf(stderr, "--- the program's standard error:\n%s\n", program_->standard_error().c_str());
    std::fprintf(stderr, "--- the service's log:\n%s\n", service_.log().c_str());
    std::fprintf(stderr, "--- the program's log:\n%s\n", app_log().c_str());
  }

  // Starts the program (again) in the run's home and waits for the home view with a status.
  void start_program() {
    std::vector<std::string> env = api_.program_env();
    for (auto& e : service_.program_env()) env.push_back(e);
    program_.reset();
    program_.emplace(service_.desktop(), x_.display(), service_.home(), env);
    ASSERT_EQ(program_->wait_for("document.querySelector('#power') !== null && "
                                 "document.querySelector('#stage-rest .status')?.textContent !== undefined",
                                 std::chrono::seconds(60)),
              true)
        << program_->standard_error();
  }

  // The value of a page expression, or a text saying why there is none.
  nlohmann::json page(const std::string& expression) {
    auto v = program_->eval("return (" + expression + ") ?? null;");
    return v.value("ok", false) ? v["value"] : nlohmann::json("<eval failed: " + v.dump() + ">");
  }

  std::string status_text() {
    auto v = page("document.querySelector('#stage-rest .status')?.textContent");
    return v.is_string() ? v.get<std::string>() : "<none: " + v.dump() + ">";
  }

  // Waits until the status on screen starts with `prefix`; what it showed last.
  std::string wait_for_status_text(const std::string& prefix,
                                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    program_->wait_for(
        "document.querySelector('#stage-rest .status')?.textContent.startsWith(" + nlohmann::json(prefix).dump() + ")",
        limit);
    return status_text();
  }

  void click(const std::string& selector) {
    ASSERT_EQ(program_->eval("document.querySelector(" + nlohmann::json(selector).dump() + ").click(); return null;")["ok"],
              true)
        << selector;
  }

  // What the X server shows trails the page's tree by a frame or two.
  void shoot(const std::string& name) {
    program_->eval("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); "
                   "await new Promise((done) => setTimeout(done, 400)); return null;");
    x_.screenshot(name);
  }

  // The tray's "quit", which ends the program with status 0.
  void quit() {
    program_->control({{"op", "tray-event"}, {"menu", "quit"}});
    EXPECT_EQ(program_->wait(std::chrono::seconds(20)), 0);
  }

  // The program's own log, wherever under the home it is.
  std::string app_log() {
    std::string out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(service_.home(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() != "app.log") continue;
      out += platform::testing::read_file(it->path(), "");
    }
    return out;
  }

  nlohmann::json profiles_;
  ServiceRun service_;
  XServer x_;
  platform::testing::ScratchDir api_folder_;
  ApiStandIn api_{api_folder_.path(), std::string(app_info::API_HOST), {"--account", kEmail, "--code", kCode}};
  std::optional<Program> program_;
};

}  // namespace mirvel::testing
