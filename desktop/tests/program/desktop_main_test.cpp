// Start-up order and the start-up failures, with a recording shell.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/compiled_app_context.h"
#include "desktop/device_identity.h"
#include "desktop/desktop_main.h"
#include "desktop/page_table.h"
#include "platform/testing/read_file.h"
#include "platform/testing/test_env.h"

namespace mirvel::desktop {
namespace {

// What the fakes saw, in the order of the calls. The start-up steps, the backend and the shell all
// hold it by reference, so it must outlive them.
struct Record {
  std::vector<std::string> calls;
  std::thread::id context_thread;
  shell::ShellConfig config;
  bool has_context = false;
};

class RecordingShell final : public shell::Shell {
public:
  RecordingShell(Record& r, int status) : r_(r), status_(status) {}
  // Returns at once with the given status instead of running a loop, so desktop_main goes straight
  // on to its end.
  int run() override {
    r_.calls.push_back("run");
    return status_;
  }

private:
  Record& r_;
  int status_;
};

class RecordingBackend final : public shell::ShellBackend {
public:
  RecordingBackend(Record& r, std::optional<std::string> failure) : r_(r), failure_(std::move(failure)) {}
  // The call is recorded before the failure is returned, so "build" appears in the calls even when
  // the shell cannot be built. The context itself is not kept, only whether it carried the page's
  // assets and the expected identifier.
  Result<std::unique_ptr<shell::Shell>> build(shell::ShellConfig config, shell::AppContext context) override {
    r_.calls.push_back("build");
    r_.config = std::move(config);
    r_.has_context = context.assets != nullptr && context.app.identifier == "one.mirvel.desktop";
    if (failure_) return Error(*failure_);
    return std::unique_ptr<shell::Shell>(std::make_unique<RecordingShell>(r_, 0));
  }

private:
  Record& r_;
  std::optional<std::string> failure_;
};

// The steps capture the record by reference and the result points at the backend, so both must
// live until desktop_main has returned.
Startup recording_startup(Record& r, RecordingBackend& backend, bool context_fails) {
  Startup s;
  s.clear_process_proxy_env = [&r] { r.calls.push_back("clear_process_proxy_env"); };
  s.recover_proxy_at_start = [&r] { r.calls.push_back("recover_proxy_at_start"); };
  s.scrub_proxy_env_at_start = [&r] { r.calls.push_back("scrub_proxy_env_at_start"); };
  s.remove_stale_temp_files = [&r] { r.calls.push_back("remove_stale_temp_files"); };
  s.build_app_context = [&r, context_fails](const shell::PageAssetTable& assets) -> Result<shell::AppContext> {
    r.calls.push_back("build_app_context");
    r.context_thread = std::this_thread::get_id();
    if (context_fails) return Error("the compiled-in version x does not parse");
    // Uses the real builder, so that the backend has a genuine context to check.
    return desktop::build_app_context(assets);
  };
  s.shells = &backend;
  s.assets = &page_assets();
  // Static because the returned Startup keeps only a pointer to it. All the tests in this process
  // therefore share one environment, and with it one app.log.
  static platform::testing::TestEnv env;
  s.env = &env;
  return s;
}

TEST(DesktopMain, RunsTheStepsInOrderAndTheContextOnAThreadOfItsOwn) {
  Record r;
  RecordingBackend backend(r, std::nullopt);
  EXPECT_EQ(desktop_main(recording_startup(r, backend, false)), 0);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"clear_process_proxy_env", "recover_proxy_at_start",
                                                "scrub_proxy_env_at_start", "remove_stale_temp_files", "build_app_context",
                                                "build", "run"}));
  // The step noted the thread it ran on; it must not be the one that called desktop_main.
  EXPECT_NE(r.context_thread, std::this_thread::get_id());
  EXPECT_TRUE(r.has_context);
  EXPECT_EQ(r.config.facilities, (std::vector<shell::Facility>{shell::Facility::Http, shell::Facility::Opener,
                                                                shell::Facility::FileDialog}));
  EXPECT_TRUE(r.config.setup);
  EXPECT_EQ(r.config.window_event_handlers.size(), 1u);
  EXPECT_TRUE(r.config.command_handler);
}

// Each case fails at a different step and compares the exit status, the text on standard error,
// the steps reached and what went into app.log.
TEST(DesktopMain, StartUpFailuresGiveStatus101AndTheirText) {
  struct Case {
    bool context_fails;
    std::optional<std::string> shell_failure;
    std::vector<std::string> texts;
    std::vector<std::string> calls;
    // The line app.log gets as well (a GUI program's standard error is seen by nobody).
    std::optional<std::string> logged;
  };
  // The steps that come before the shell is built. A failing context ends the run after the last
  // of them, so that case expects nothing more; a failing shell adds only "build", and "run" is
  // never reached.
  const std::vector<std::string> repairs = {"clear_process_proxy_env", "recover_proxy_at_start",
                                            "scrub_proxy_env_at_start", "remove_stale_temp_files",
                                            "build_app_context"};
  auto with = [&repairs](std::vector<std::string> more) {
    std::vector<std::string> v = repairs;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  // The context failure prints two texts and leaves the log empty. The shell failure puts its own
  // message after a fixed Russian prefix and writes the same line to both places.
  const Case cases[] = {
      {true, std::nullopt,
       {"the compiled-in version x does not parse\n", "failed to create the generated context\n"}, with({}),
       std::nullopt},
      {false, "cannot open the display", {"не удалось запустить окно Mirvel: cannot open the display\n"},
       with({"build"}), "не удалось запустить окно Mirvel: cannot open the display\n"},
  };
  for (const Case& c : cases) {
    Record r;
    RecordingBackend backend(r, c.shell_failure);
    Startup startup = recording_startup(r, backend, c.context_fails);
    auto log = app_data_dir(*startup.env);
    ASSERT_TRUE(log.ok());
    // The environment is shared between cases, so a line left by an earlier run would otherwise be
    // read as this one's. Removing a file that does not exist is no error.
    std::filesystem::remove(*log / "app.log");
    testing::internal::CaptureStderr();
    int status = desktop_main(startup);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 101);
    // Searched for rather than compared, so other output around the text does not matter.
    for (const std::string& t : c.texts) EXPECT_NE(err.find(t), std::string::npos) << err;
    EXPECT_EQ(r.calls, c.calls);
    std::string logged = platform::testing::read_file(*log / "app.log", "");
    // Only the end of the log is compared, which leaves room for anything written ahead of the
    // message.
    if (c.logged) EXPECT_TRUE(logged.ends_with(*c.logged)) << logged;
    else EXPECT_EQ(logged, "");
  }
}

}  // namespace
}  // namespace mirvel::desktop
