// The fault injector: which calls a plan fails, and that an environment behind it fails exactly
// those and otherwise behaves as its target.

#include "platform/testing/fault_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_error.h"
#include "platform/testing/scripted_pipe_server.h"
#include "platform/testing/fake_processes.h"
#include "platform/testing/test_env.h"

namespace mirvel::platform::testing {
namespace {

// Programs of the machine that copy their input to their output and that end at once: the system's
// small tools here; on Windows, which has none, the tests' own child program.
#ifdef _WIN32
const std::filesystem::path kChild = std::filesystem::path(MIRVEL_TEST_BIN_DIR) / "test-child.exe";
// One program plays both parts here, and its first argument picks the behaviour. Callers must
// therefore pass the matching argument list along with the path.
const std::filesystem::path kCat = kChild;
const std::vector<std::string> kCatArgs = {"cat"};
const std::filesystem::path kTrue = kChild;
const std::vector<std::string> kTrueArgs = {"exit", "0"};
#else
const std::filesystem::path kCat = "/bin/cat";
const std::vector<std::string> kCatArgs = {};
const std::filesystem::path kTrue = "/bin/true";
const std::vector<std::string> kTrueArgs = {};
#endif

// Which of ten calls of ("f", "op", "s") fail, as a string of '.' (through) and 'x' (failed).
std::string pattern(FaultPlan& plan, std::string_view operation = "op", std::string_view subject = "s") {
  std::string out;
  // Each turn is a counted call, so a second pattern() on the same plan continues the plan's
  // totals instead of starting afresh.
  for (int i = 0; i < 10; ++i) out += plan.check("f", operation, subject) ? 'x' : '.';
  return out;
}

TEST(FaultPlanTest, RulesFailTheCallsTheyCountFromWhenTheyWereAdded) {
  struct Case {
    const char* what;
    // The fields are facility, operation, subject, the first matching call to fail, how many fail
    // from there on, and the fault. An empty operation or subject matches whatever the call names.
    // With 2 and 2, call 1 passes, calls 2 and 3 fail and call 4 passes again: ".xx.......".
    FaultPlan::Rule rule;
    std::string expected;
  };
  const Case cases[] = {
      {"the third call only", {"f", "op", "", 3, 1, {}}, "..x......."},
      {"every call", {"f", "op", "", 1, FaultPlan::kEvery, {}}, "xxxxxxxxxx"},
      {"from the fifth on", {"f", "op", "", 5, FaultPlan::kEvery, {}}, "....xxxxxx"},
      {"two from the second", {"f", "op", "", 2, 2, {}}, ".xx......."},
      {"any operation of the facility", {"f", "", "", 1, 1, {}}, "x........."},
      {"the same subject", {"f", "op", "s", 2, 1, {}}, ".x........"},
      {"another subject", {"f", "op", "t", 1, FaultPlan::kEvery, {}}, ".........."},
      {"another operation", {"f", "other", "", 1, FaultPlan::kEvery, {}}, ".........."},
      {"another facility", {"g", "op", "", 1, FaultPlan::kEvery, {}}, ".........."},
  };
  for (const Case& c : cases) {
    FaultPlan plan;
    // If these ten calls counted, the rule for the third call would already be past its turn and
    // its pattern would show no failure at all.
    pattern(plan);  // calls before the rule do not count for it
    plan.add(c.rule);
    EXPECT_EQ(pattern(plan), c.expected) << c.what;
  }
}

TEST(FaultPlanTest, TheFirstFailingRuleGivesTheFaultAndEveryMatchingRuleCounts) {
  FaultPlan plan;
  // Added before the rule that fails every call, so when both match the same call this one
  // supplies the fault.
  plan.fail_nth("f", "op", 2, {.status = 5});
  // The returned number identifies the rule for remove() below.
  int every = plan.fail_every("f", "op", {.status = 112, .message = "диск полон"});
  // Call 1: the nth rule counts it but is not due, so the second rule answers 112. Call 2: the nth
  // rule is due and comes first, so the answer is 5. Had it skipped the call that another rule
  // failed, it would still be waiting for its second one.
  auto first = plan.check("f", "op");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 112u);
  EXPECT_EQ(first->error_or("x").chain(), std::vector<std::string>{"диск полон"});
  EXPECT_EQ(plan.check("f", "op")->status, 5u) << "the nth rule counted the first call too";

  plan.remove(every);
  // Call 3 passes: the rule for every call is gone and the nth rule has had its single failure.
  // Hence three calls and two failures in the totals, which count calls that pass as well.
  EXPECT_FALSE(plan.check("f", "op"));
  EXPECT_EQ(plan.calls("f", "op"), 3);
  EXPECT_EQ(plan.failures("f", "op"), 2);
  EXPECT_EQ(plan.calls("f", "other"), 0);

  // A fault with neither status nor message leaves the answer to the caller, whose fallback comes
  // back unchanged.
  Fault empty;
  EXPECT_EQ(empty.status_or(1013), 1013u);
  EXPECT_EQ(empty.error_or("сбой").chain(), std::vector<std::string>{"сбой"});
}

TEST(FaultPlanTest, ClearRemovesAllRulesOrOneFacilitysOrOneSubjects) {
  FaultPlan plan;
  // Starts from an empty plan so that it can restore the same three rules after a partial clear,
  // without doubling those that are left.
  auto rules = [&] {
    plan.clear();
    plan.fail_every("f", "op", {}, "s");
    plan.fail_every("f", "op", {}, "t");
    plan.fail_every("g", "op");
  };
  // Spells out which of the three calls fail, one letter each. The rules fail every call, so
  // asking repeatedly does not use them up.
  auto failing = [&] {
    return std::string(plan.check("f", "op", "s") ? "s" : "") + (plan.check("f", "op", "t") ? "t" : "") +
           (plan.check("g", "op") ? "g" : "");
  };
  rules();
  EXPECT_EQ(failing(), "stg");
  // Facility and subject must both match to be removed: the rule for "t" in the same facility
  // stays, and so does the one for "g".
  plan.clear("f", "s");
  EXPECT_EQ(failing(), "tg");
  rules();
  plan.clear("f");
  EXPECT_EQ(failing(), "g");
  plan.clear();
  EXPECT_EQ(failing(), "");
}

TEST(FaultPlanTest, CountsExactlyUnderCallsFromManyThreads) {
  FaultPlan plan;
  // Four threads of 250 calls make 1000, so the 500th call comes up whatever the interleaving.
  // Which thread receives the failure is open; that exactly one does is the point, since a lost or
  // doubled count would show in the totals.
  plan.fail_nth("f", "op", 500, {});
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) (void)plan.check("f", "op");
    });
  }
  // Destroying a std::jthread joins it, so all calls are finished before the totals are read.
  threads.clear();
  EXPECT_EQ(plan.calls("f", "op"), 1000);
  EXPECT_EQ(plan.failures("f", "op"), 1);
}

TEST(FaultEnvTest, WithoutRulesEveryFacilityIsTheTargets) {
  TestEnv env;
  // Seeds the store directly, past the wrapper, so it adds nothing to the plan's counts.
  env.memory_registry().put_text(RegistryHive::current_user, "Environment", "A", "1");
  RegistryKey key;
  ASSERT_EQ(env.registry().open_key(RegistryHive::current_user, "Environment", kKeyRead | kKeyWrite, &key),
            kErrorSuccess);
  EXPECT_EQ(key.set_value("B", kRegSz, reg_sz_data("2")), kErrorSuccess);
  // The value was stored as "A"; asking for "a" shows that value names ignore letter case.
  EXPECT_EQ(key.query_value("a", nullptr, nullptr, nullptr), kErrorSuccess);
  key.close();
  EXPECT_TRUE(env.registry().internet_set_option(kInternetOptionRefresh));
  // Of the steps above only the set, the close and the option appear here; the seeding, the open
  // and the query leave no event.
  EXPECT_EQ(env.memory_registry().events(),
            (std::vector<std::string>{"set HKCU\\Environment B", "close HKCU\\Environment", "internet option 37"}));
  // Calls are counted even though the plan holds no rule.
  EXPECT_EQ(env.plan().calls(kRegistryFacility, "open"), 1);
  EXPECT_EQ(env.plan().calls(kRegistryFacility, "set"), 1);

  // The pipe is the in-memory one, behind its wrapper.
  const auto pipe = env.paths().service_pipe_path();
  // The server has to exist before the dial, which would otherwise find nobody at the path.
  auto server = env.pipes().create_server(service_pipe_options(pipe));
  ASSERT_TRUE(server.ok()) << server.error().joined();
  EXPECT_EQ(env.pipes().dial(pipe).outcome, PipeDialOutcome::connected);
  EXPECT_EQ(env.memory_pipes().connections().size(), 1u);
  EXPECT_EQ(env.plan().calls(kPipesFacility, "dial"), 1);
}

TEST(FaultEnvTest, EachFacilityFailsTheNamedCallWithTheGivenStatusOrMessage) {
  TestEnv env;
  FaultPlan& plan = env.plan();
  constexpr auto kUser = RegistryHive::current_user;

  // The second open of one key, whatever the letter case.
  plan.fail_nth(kRegistryFacility, "open", 2, {.status = kErrorAccessDenied},
                FaultyRegistry::subject(kUser, "ENVIRONMENT"));
  RegistryKey key;
  // First matching open. The machine key opened next has another subject, so the open after that
  // is the second match and fails, although its letter case differs from the rule's. The last open
  // is the third match and passes, leaving a writable key for the set below.
  EXPECT_EQ(env.registry().open_key(kUser, "Environment", kKeyRead, &key), kErrorSuccess);
  EXPECT_EQ(env.registry().open_key(RegistryHive::local_machine, "SOFTWARE\\Microsoft\\Cryptography", kKeyRead, &key),
            kErrorSuccess)
      << "another key does not count";
  EXPECT_EQ(env.registry().open_key(kUser, "environment", kKeyRead, &key), kErrorAccessDenied);
  EXPECT_EQ(env.registry().open_key(kUser, "Environment", kKeyWrite, &key), kErrorSuccess);

  // A fault without a status answers the operation's own; a failed write changes nothing.
  plan.fail_nth(kRegistryFacility, "set", 1);
  // The rule gave no status, so the wrapper answers the one that suits a failed write.
  EXPECT_EQ(key.set_value("A", kRegSz, reg_sz_data("x")), kErrorCantWrite);
  key.close();
  plan.fail_every(kRegistryFacility, "broadcast_setting_change");
  EXPECT_FALSE(env.registry().broadcast_setting_change("Environment", kSmtoAbortIfHung, 10));
  // Only the close is recorded: neither the refused set nor the refused broadcast got through to
  // the store.
  EXPECT_EQ(env.memory_registry().events(), std::vector<std::string>{"close HKCU\\Environment"});

  // Data protection answers the fault's message, or its own.
  plan.fail_nth(kDataProtectionFacility, "protect", 1, {.message = "ключ недоступен"});
  plan.fail_nth(kDataProtectionFacility, "protect", 2);
  // Both rules were added before the first protect, so both count it. The first call meets the
  // rule with a message, the second the rule without one, which falls back to the wrapper's own
  // text.
  EXPECT_EQ(env.data_protection().protect(std::vector<uint8_t>{1}).error().joined(), "ключ недоступен");
  EXPECT_EQ(env.data_protection().protect(std::vector<uint8_t>{1}).error().joined(),
            "защита данных отключена для проверки");
  EXPECT_EQ(env.plan().failures(kDataProtectionFacility, "protect"), 2);
  // No key is left open, including those whose variable was reused by a later open.
  EXPECT_EQ(env.memory_registry().open_key_count(), 0);
}

TEST(FaultEnvTest, FailedProcessCallsStartOpenAndEndNothing) {
  TestEnv env;
  FaultPlan& plan = env.plan();

  // A failed spawn starts nothing; the next one goes through, and its waits fail by the plan.
  plan.fail_nth(kProcessesFacility, "spawn", 1, {.message = "нет прав"}, kCat.string());
  // The rule's subject for a spawn is the program's path. The second spawn of the same path passes
  // because only the first was planned to fail.
  auto refused = env.processes().spawn(kCat, kCatArgs, {Stdio::pipe, Stdio::null_device, Stdio::null_device});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().joined(), "нет прав");
  auto cat = env.processes().spawn(kCat, kCatArgs, {Stdio::pipe, Stdio::pipe, Stdio::null_device});
  ASSERT_TRUE(cat.ok()) << cat.error().joined();
  plan.fail_nth(kProcessesFacility, "try_wait", 1, {.status = 4}, kCat.string());
  // Only the question fails, not the child: the exchange over its pipes below needs it still
  // running.
  auto wait = cat->try_wait();
  ASSERT_FALSE(wait.ok());
  EXPECT_EQ(wait.error().joined(), os_error_text(4));
  // The pipes came through the wrapper: what goes in comes out, and the child still runs.
  auto in = cat->take_stdin();
  auto out = cat->take_stdout();
  ASSERT_TRUE(in && out);
  ASSERT_TRUE(in->write_all("x").ok());
  in->close();
  char c = 0;
  EXPECT_EQ(*out->read({&c, 1}), 1u);
  EXPECT_EQ(c, 'x');
  // With its input closed the child may have ended by itself already or may be killed here. The
  // test accepts either status and requires only that try_wait repeats it; the planned try_wait
  // failure is used up by then.
  auto ended = cat->kill_and_wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*cat->try_wait(), std::optional<ExitStatus>(*ended));

  // The table's calls, over the fake: a failed kill leaves the process in the table.
  FakeProcesses table(env.target().processes());
  // A second wrapper, this time over a fake table but sharing the same plan, so its calls are
  // counted together with those of the real processes above.
  ProcessInfo info;
  info.name = "xray";
  info.exe = "/opt/xray";
  const uint32_t pid = table.add(info);
  FaultyProcesses faulty(table, plan);
  plan.fail_nth(kProcessesFacility, "kill", 1, {}, std::to_string(pid));
  // For a process opened from the table the subject is its number as text. Opening it passes, as
  // only the kill is planned to fail.
  auto opened = faulty.open(pid);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->kill().error().joined(), os_error_text(ErrorKind::other));
  EXPECT_TRUE(table.killed().empty());
  EXPECT_TRUE(opened->kill().ok());
  EXPECT_EQ(table.killed(), std::vector<uint32_t>{pid});
  // The first process has just been killed, so the cases below get a live one of their own.
  info.name = "sing-box";
  const uint32_t running = table.add(info);

  struct Case {
    const char* operation;
    // Tells whether the call answered with a failure, in whatever form that operation has: an
    // error Result, a shell code of 32 or less, or an empty list.
    std::function<bool()> fails;
  };
  const Case cases[] = {
      {"snapshot", [&] { return !faulty.snapshot(SnapshotDetail::names).ok(); }},
      {"open", [&] { return !faulty.open(running).ok(); }},
      {"usage", [&] { return !faulty.usage(running).ok(); }},
      {"canonical_path", [&] { return !faulty.canonical_path(kCat).ok(); }},
      {"make_pipe", [&] { return !faulty.make_pipe().ok(); }},
      {"spawn_detached", [&] { return !faulty.spawn_detached(kTrue, kTrueArgs, {}).ok(); }},
      {"shell_execute", [&] { return faulty.shell_execute({"open", "/bin/true", "", ShowWindow::Hidden}) <= 32; }},
      {"top_level_windows", [&] {
         // The window list has no way to carry an error, so failure shows only as emptiness. A
         // window is put in the table so that a call that goes through cannot be empty as well.
         table.set_windows({{running, "Окно", true, false}});
         return faulty.top_level_windows().empty();
       }},
  };
  for (const Case& c : cases) {
    // Added right before its two calls, so earlier calls of the same operation do not count for
    // it.
    plan.fail_nth(kProcessesFacility, c.operation, 1);
    EXPECT_TRUE(c.fails()) << c.operation;
    EXPECT_FALSE(c.fails()) << c.operation << ": only the first call fails";
  }
  EXPECT_EQ(table.shell_requests().size(), 1u) << "a failed shell start reaches nothing";
}

// Only the paths that answer a Result fail, and the ones made from them with them; the rest
// only name folders and stay as the target's.
TEST(FaultyPathsTest, TheCallsThatAnswerAResultFailAndTheNamesStay) {
  TestEnv env;
  // The target's paths are read past the wrapper, to compare with what comes through it.
  const Paths& target = env.target().paths();
  const Paths& paths = env.paths();
  env.plan().fail_every(kPathsFacility, "user_data_dir");
  env.plan().fail_every(kPathsFacility, "current_exe", {.status = 13});

  auto data = paths.user_data_dir();
  ASSERT_FALSE(data.ok());
  // No message was planned, so the wrapper answers as if the variable were not set. The side
  // folder below is derived from this path and fails with it.
  EXPECT_EQ(data.error().joined(), "нет переменной APPDATA");
  EXPECT_FALSE(paths.user_side_dir("mirvel-registry").ok());
  auto exe = paths.current_exe();
  ASSERT_FALSE(exe.ok());
  // The planned status 13 becomes the cause beneath this outermost message, which is why the code
  // is looked for in the joined text. The install folder comes from the program's path and fails
  // too.
  EXPECT_EQ(exe.error().outermost(), "не удалось узнать путь программы");
  EXPECT_NE(exe.error().joined().find("(os error 13)"), std::string::npos) << exe.error().joined();
  EXPECT_FALSE(paths.install_dir().ok());

  EXPECT_EQ(paths.machine_data_dir(), target.machine_data_dir());
  EXPECT_EQ(paths.machine_path("/etc/machine-id"), target.machine_path("/etc/machine-id"));
  EXPECT_EQ(paths.temp_dir(), target.temp_dir());
  EXPECT_EQ(paths.service_pipe_path(), target.service_pipe_path());

  // Drops both standing rules of the facility, so the only failure left is the single one added
  // next.
  env.plan().clear(kPathsFacility);
  env.plan().fail_nth(kPathsFacility, "user_data_dir", 1, {.message = "папка недоступна"});
  EXPECT_EQ(paths.user_data_dir().error().joined(), "папка недоступна");
  EXPECT_EQ(paths.user_data_dir().value(), target.user_data_dir().value());
  EXPECT_EQ(paths.current_exe().value(), target.current_exe().value());
}

}  // namespace
}  // namespace mirvel::platform::testing
