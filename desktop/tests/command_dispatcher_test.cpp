/*
 * Drives dispatch_command as the page would: a command name and JSON arguments go in, and the
 * answer that comes back, success or failure with its JSON text, is compared. The fixture's call()
 * turns the answer callback into a return value by waiting on a box shared with the answering
 * thread, so commands answered at once and those run on the pool are checked alike. Behind the
 * dispatcher stand a fake shell, a scripted service on an in-memory pipe, fake processes and a
 * scratch data folder, and the cases look into these to see what a command did or left undone.
 */
#include "desktop/command_dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/testing/eventually.h"
#include "platform/testing/fake_processes.h"
#include "platform/testing/scripted_pipe_server.h"
#include "platform/testing/test_env.h"
#include "platform/testing/read_file.h"

namespace mirvel::desktop {
namespace {

// Records what the dispatcher asks of the shell and lets a case choose how a hide ends: done,
// failed, or left open with its callback kept in deferred.
class FakeShell : public ShellControl {
public:
  // The window is noted before the outcome is chosen, so failed and deferred hides count in hidden
  // too. There is one slot for a deferred callback: a second deferred hide replaces the first,
  // whose call then stays unanswered.
  void hide_window(const std::string& window, std::function<void(mirvel::Status)> done) override {
    hidden.push_back(window);
    if (defer_hide) {
      deferred = std::move(done);
      return;
    }
    done(hide_fails ? mirvel::Status(mirvel::Error("window is gone")) : ok_status());
  }
  // Only notes the status; the test process goes on, so a case can check it afterwards.
  void request_exit(int status) override { exits.push_back(status); }

  std::vector<std::string> hidden;
  std::vector<int> exits;
  bool hide_fails = false;
  bool defer_hide = false;  // as a shell whose main loop is busy or has ended
  std::function<void(mirvel::Status)> deferred;
};

// One call: whether it was handled, and its answer once it came (tasks answer later).
struct Call {
  bool handled = false;
  // Empty when the command was not handled, when the wait was off and nothing had come yet, or
  // when the wait ran out.
  std::optional<Answer> answer;
  std::thread::id answered_on;
};

// Where an answer lands, from whichever thread gives it.
struct AnswerBox {
  // Taken by the answering callback in call() and by call() itself around the two answer fields,
  // since a pool worker may write them.
  std::mutex mu;
  std::condition_variable came;
  std::optional<Answer> answer;
  std::thread::id answered_on;
};

class CommandDispatcherTest : public ::testing::Test {
protected:
  void SetUp() override { std::filesystem::create_directories(env_.paths().run_dir()); }

  // Dispatches and waits (boundedly) for the answer of a handled call, unless `wait` is off.
  Call call(const std::string& command, std::string_view arguments = "{}",
            std::optional<std::string> window = std::nullopt, bool wait = true) {
    // Broken JSON in a case is reported here with its text; the dispatcher itself is given a
    // parsed document, never raw text.
    auto doc = json::parse(arguments);
    EXPECT_TRUE(doc.ok()) << arguments;
    // Shared with the callback, not kept on this stack frame: an answer that comes after call()
    // has returned still finds a live box to land in.
    auto box = std::make_shared<AnswerBox>();
    Invocation inv(command, std::move(doc).value(), std::move(window), [box](Answer a) {
      std::lock_guard lock(box->mu);
      box->answer = std::move(a);
      box->answered_on = std::this_thread::get_id();
      box->came.notify_all();
    });
    Call c;
    c.handled = dispatch_command(std::move(inv), host_);
    // Locked only after the dispatch has returned. A command answered at once runs the callback on
    // this very thread inside dispatch_command, and holding the mutex by then would deadlock.
    std::unique_lock lock(box->mu);
    // An unhandled call is released at once; its answer could only have come before this.
    if (c.handled && wait) box->came.wait_for(lock, std::chrono::seconds(30), [&box] { return box->answer.has_value(); });
    // A copy taken under the lock. After a timeout it is empty, so the case fails on its
    // comparison instead of hanging.
    c.answer = box->answer;
    c.answered_on = box->answered_on;
    return c;
  }

  FakeShell shell_;
  platform::testing::TestEnv env_;  // outlives the pool's tasks; its scratch root is the test's
  // Declared after shell_ and env_, so it is destroyed before them and its workers are joined
  // while both still exist. Keep this order.
  TaskPool tasks_;
  CommandHost host_{shell_, tasks_, env_};
};

// The failed answer for a bad argument: one JSON string naming command, argument and fault, as in
// "command log_line: argument `line`: missing required key `line`". It goes through json_string
// because some faults quote the offending text and need escaping.
Answer refused(std::string_view command, std::string_view key, std::string_view fault) {
  return {false, json_string("command " + std::string(command) + ": argument `" + std::string(key) + "`: " +
                             std::string(fault))};
}

TEST_F(CommandDispatcherTest, NamesMatchExactly) {
  const char* names[] = {"vpn_status", "vpn_connect", "vpn_disconnect", "install_update", "set_system_proxy",
                         "restore_system_proxy", "list_processes", "device_id", "device_token", "remember_device",
                         "log_line", "autostart_enabled", "set_autostart", "ping_nodes", "download_update",
                         "download_update_part", "launch_update", "install_service", "app_version",
                         "hide_window", "quit_app"};
  for (const char* n : names) EXPECT_TRUE(is_command(n)) << n;
  // Near misses: other letter case, blanks around the name, a letter too few or too many, a bare
  // beginning. The string of length 11 is vpn_status plus a NUL, which a comparison that stops at
  // the NUL would accept.
  const std::string not_names[] = {"VPN_STATUS", "vpn_status ", " vpn_status", "vpn_statu", "Vpn_status",
                                   std::string("vpn_status\0", 11), "", "abcdefghijklmnopqr",
                                   "restore_system_prox", "download_update_parts", "quit"};
  for (const std::string& n : not_names) {
    EXPECT_FALSE(is_command(n)) << n;
    Call c = call(n);
    EXPECT_FALSE(c.handled) << n;
    EXPECT_FALSE(c.answer) << n;  // released unanswered
  }
}

TEST_F(CommandDispatcherTest, RefusesBadArgumentsBeforeTheBodyRuns) {
  // Valid arguments up to the last one. The onlyListed case cuts this at its last comma and
  // appends a 0 in place of the boolean, so that argument alone is wrong.
  const std::string connect_tail = R"("country":"DE","proxyOnly":false,"bypassApps":[],"sites":[],"onlyListed":false)";
  // Each row is one call and the key and fault its refusal must name. A fault inside a list or
  // object is reported under the outer argument: the port 70000 in the second target comes back as
  // targets. A number of the right kind but out of range, such as 65536 for a port, is an invalid
  // value, while 8080.5 is an invalid type. The saved settings may come as an object or as a
  // sequence of three, and a repeated field is refused rather than the last one winning.
  const struct {
    std::string command;
    std::string arguments;
    std::string key;
    std::string fault;
  } cases[] = {
      {"vpn_connect", "{}", "subscription", "missing required key `subscription`"},
      {"vpn_connect", R"({"subscription":1})", "subscription", "invalid type: integer `1`, expected a string"},
      // The first bad argument in the table's order decides.
      {"vpn_connect", R"({"subscription":"s","proxyOnly":"true"})", "country", "missing required key `country`"},
      {"vpn_connect", R"({"subscription":"s","country":"DE","proxyOnly":"true"})", "proxyOnly",
       "invalid type: string \"true\", expected a boolean"},
      {"vpn_connect", R"({"subscription":"s","country":"DE","proxyOnly":true,"bypassApps":"tg.exe"})", "bypassApps",
       "invalid type: string \"tg.exe\", expected a sequence"},
      {"vpn_connect", R"({"subscription":"s","country":"DE","proxyOnly":true,"bypassApps":["a",1]})", "bypassApps",
       "invalid type: integer `1`, expected a string"},
      {"vpn_connect", R"({"subscription":"s","country":"DE","proxyOnly":true,"bypassApps":[],"sites":null})", "sites",
       "invalid type: null, expected a sequence"},
      {"vpn_connect", R"({"subscription":"s",)" + connect_tail.substr(0, connect_tail.rfind(',')) + R"(,"onlyListed":0})",
       "onlyListed", "invalid type: integer `0`, expected a boolean"},
      {"vpn_connect", "[]", "subscription", "invalid type: sequence, expected a map"},
      {"install_update", R"({"version":"1","appPath":"a","servicePath":"s","serviceSha256":"x"})", "appSha256",
       "missing required key `appSha256`"},
      {"set_system_proxy", R"({"port":65536})", "port", "invalid value: integer `65536`, expected u16"},
      {"set_system_proxy", R"({"port":-1})", "port", "invalid value: integer `-1`, expected u16"},
      {"set_system_proxy", R"({"port":8080.5})", "port", "invalid type: floating point `8080.5`, expected u16"},
      {"set_system_proxy", R"({"port":"8080"})", "port", "invalid type: string \"8080\", expected u16"},
      {"set_system_proxy", R"({"port":null})", "port", "invalid type: null, expected u16"},
      {"restore_system_proxy", R"({"saved":"x"})", "saved", "invalid type: string \"x\", expected struct SavedProxy"},
      {"restore_system_proxy", R"({"saved":{"enable":1,"server":"a"}})", "saved", "missing field `bypass`"},
      {"restore_system_proxy", R"({"saved":{"enable":1,"server":"a","bypass":"b","enable":0}})", "saved",
       "duplicate field `enable`"},
      {"restore_system_proxy", R"({"saved":{"enable":-1,"server":"a","bypass":"b"}})", "saved",
       "invalid value: integer `-1`, expected u32"},
      {"restore_system_proxy", R"({"saved":[1,"a"]})", "saved", "invalid length 2, expected struct SavedProxy with 3 elements"},
      {"restore_system_proxy", R"({"saved":[true,"a","b"]})", "saved", "invalid type: boolean `true`, expected u32"},
      {"remember_device", R"({"token":5})", "token", "invalid type: integer `5`, expected a string"},
      {"remember_device", R"({"token":"t","email":false})", "email", "invalid type: boolean `false`, expected a string"},
      {"log_line", "{}", "line", "missing required key `line`"},
      {"set_autostart", R"({"on":1})", "on", "invalid type: integer `1`, expected a boolean"},
      {"launch_update", R"({"path":null})", "path", "invalid type: null, expected a string"},
      {"ping_nodes", R"({"targets":"h"})", "targets", "invalid type: string \"h\", expected a sequence"},
      {"ping_nodes", R"({"targets":[["h"]]})", "targets", "invalid length 1, expected a tuple of size 2"},
      {"ping_nodes", R"({"targets":[{"address":"h","port":1}]})", "targets", "invalid type: map, expected a tuple of size 2"},
      {"ping_nodes", R"({"targets":[["h",1],["h",70000]]})", "targets", "invalid value: integer `70000`, expected u16"},
      {"ping_nodes", R"({"targets":[[1,1]]})", "targets", "invalid type: integer `1`, expected a string"},
      {"download_update", R"({"url":"https://x","sha256":"y"})", "version", "missing required key `version`"},
      {"download_update_part", R"({"url":"https://x","sha256":1,"name":"n"})", "sha256",
       "invalid type: integer `1`, expected a string"},
  };
  // A service that would record any request: none may arrive.
  platform::testing::ScriptedPipeServer service(env_.pipes(), env_.paths().service_pipe_path(), {{R"({"state":"disconnected"})" "\n"}});
  for (const auto& c : cases) {
    Call got = call(c.command, c.arguments);
    // A known name counts as handled even when its arguments are bad: the refusal is its answer.
    EXPECT_TRUE(got.handled) << c.command << " " << c.arguments;
    EXPECT_EQ(got.answer, refused(c.command, c.key, c.fault)) << c.command << " " << c.arguments;
  }
  // The vpn_connect and install_update rows would have reached the service had their bodies run,
  // so an empty list shows they stopped at the arguments.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(shell_.exits.empty());
}

TEST_F(CommandDispatcherTest, PipeCommandsAnswerTheStatus) {
  // One scripted reply for each request, in this order, so the three calls below must keep theirs.
  platform::testing::ScriptedPipeServer service(
      env_.pipes(), env_.paths().service_pipe_path(),
      {{R"({"state":"connected","node":"DE"})" "\n"},
       {R"({"state":"connected","node":"DE","proxy_port":10809})" "\n"},
       {R"({"state":"error","code":"already_current","message":"уже"})" "\n"}});
  // A command without arguments does not look at them, so a sequence is no fault here. The
  // service's reply has no proxy_port, and the page gets it as an explicit null.
  EXPECT_EQ(call("vpn_status", "[1]").answer, (Answer{true, R"({"state":"connected","node":"DE","proxy_port":null})"}));
  // The unknown key extra is passed over, not refused.
  Call connect = call("vpn_connect", R"({"subscription":"trojan://p@h:1#DE","country":"DE","proxyOnly":true,)"
                                     R"("bypassApps":[],"sites":["a.ru"],"onlyListed":false,"extra":{"x":[]}})");
  EXPECT_EQ(connect.answer, (Answer{true, R"({"state":"connected","node":"DE","proxy_port":10809})"}));
  // An update is sent once, never again after a busy pipe: it goes when the service, which
  // serves one client at a time, has let the connect's client go and waits for the next.
  ASSERT_TRUE(platform::testing::eventually(
      [&] { return env_.memory_pipes().accepting(env_.paths().service_pipe_path()); }));
  // The service's own error is still a successful answer: the command did its work by bringing
  // back a status, and the page reads the failure from state.
  EXPECT_EQ(call("install_update", R"({"version":"0.2","appPath":"/a","appSha256":"A","servicePath":"/s","serviceSha256":"S"})")
                .answer,
            (Answer{true, R"({"state":"error","code":"already_current","message":"уже"})"}));
  EXPECT_TRUE(service.finish());
  auto requests = service.requests();
  // Stops the case here if a request is lacking, before the indexing below runs past the end.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], "{\"cmd\":\"status\"}\n");
  // The page's names turn into the service's (bypassApps to bypass_apps) and the keys go out in
  // alphabetical order. Forty characters end inside the key country, which is enough to fix that
  // order at the front; the next check does so for the end.
  EXPECT_EQ(requests[1].substr(0, 40), R"({"bypass_apps":[],"cmd":"connect","count)");
  EXPECT_NE(requests[1].find(R"("only_listed":false,"proxy_only":true,"sites":["a.ru"]})"), std::string::npos);
  EXPECT_EQ(requests[2], R"({"app_path":"/a","app_sha256":"A","cmd":"update","service_path":"/s","service_sha256":"S","version":"0.2"})" "\n");

  // The service is gone now: the empty subscription still answers without it.
  EXPECT_EQ(call("vpn_connect", R"({"subscription":" ","country":"","proxyOnly":false,"bypassApps":[],"sites":[],"onlyListed":true})")
                .answer,
            (Answer{true, R"({"state":"error","code":"empty_subscription","message":"в подписке нет ни одного канала"})"}));
  // A service that cannot be reached is a state for the page to show, not a failed command. The
  // blank subscription above got its own error instead of this one, so it is judged before the
  // pipe is tried.
  EXPECT_EQ(call("vpn_disconnect").answer, (Answer{true, R"({"state":"service-down"})"}));
}

TEST_F(CommandDispatcherTest, LocalCommands) {
  // The version is spelled out here, so this line and the next have to change with the program's
  // version.
  EXPECT_EQ(call("app_version", R"({"version":"9"})").answer, (Answer{true, "\"0.1.20\""}));
  EXPECT_EQ(call("app_version", "null").answer, (Answer{true, "\"0.1.20\""}));

  // remember_device replaces both fields every time.
  EXPECT_EQ(call("remember_device", R"({"token":"tok","email":"a@b.ru"})").answer, (Answer{true, "null"}));
  EXPECT_EQ(call("device_token").answer, (Answer{true, "\"tok\""}));
  // A null token clears the stored one even though an email comes with it; it does not mean "leave
  // as it was".
  EXPECT_EQ(call("remember_device", R"({"token":null,"email":"a@b.ru"})").answer, (Answer{true, "null"}));
  EXPECT_EQ(call("device_token").answer, (Answer{true, "null"}));
  // Both arguments may be left out altogether, which is accepted just as null is.
  EXPECT_EQ(call("remember_device", "{}").answer, (Answer{true, "null"}));
  Call id = call("device_id");
  ASSERT_TRUE(id.answer && id.answer->ok);
  EXPECT_EQ(id.answer->json.size(), 66u);  // 64 hex digits in quotes

  EXPECT_EQ(call("log_line", R"({"line":"строка журнала"})").answer, (Answer{true, "null"}));
  const std::string log = platform::testing::read_file(env_.scratch().config() / "Mirvel" / "app.log");
  // The blank before the text is the one that follows the stamp, and the line feed after it shows
  // that nothing was added to the page's text.
  EXPECT_NE(log.find(" строка журнала\n"), std::string::npos);

  EXPECT_EQ(call("set_autostart", R"({"on":true})").answer, (Answer{true, "null"}));
  EXPECT_EQ(call("autostart_enabled").answer, (Answer{true, "true"}));
  EXPECT_EQ(call("set_autostart", R"({"on":false})").answer, (Answer{true, "null"}));
  EXPECT_EQ(call("autostart_enabled").answer, (Answer{true, "false"}));

  // A body's failure is its message as a bare string.
  // launch_update starts only what download_update saved, and nothing was.
  EXPECT_EQ(call("launch_update", R"({"path":"/bin/sh"})").answer,
            (Answer{false, json_string("Запустить можно только установщик, который программа сама скачала и проверила")}));
  // Port 0 fits u16, so it passes the argument check that stops 65536 and is turned down by the
  // body, whose text arrives without the "command ...: argument" prefix of a refusal.
  EXPECT_EQ(call("set_system_proxy", R"({"port":0})").answer,
            (Answer{false, json_string("порт 0 не отвечает - прокси Windows не включён, чтобы не оставить машину без сети")}));
}

// The person declining the elevation prompt comes from the shell's start as a refusal
// (kShellAccessDenied; the Windows backend's own mapping of ERROR_CANCELLED is held under wine),
// and the page gets the sentence that says what happened, not a code.
TEST_F(CommandDispatcherTest, ADeclinedElevationPromptForTheServiceReachesThePageAsASentence) {
  // Replaces just the processes of env_ with a fake table; the wrapper is there so that the rest
  // of the environment stays the fixture's. The table is built over the processes of the wrapped
  // env_, which target() can reach because the base is constructed first.
  struct WithProcesses : platform::EnvWrapper {
    using EnvWrapper::EnvWrapper;
    platform::testing::FakeProcesses table{target().processes()};
    platform::Processes& processes() override { return table; }
  } wrapped(env_);
  // host_ is bound to env_ and would miss the fake table, so this case has a host of its own over
  // the same shell and pool.
  CommandHost host{shell_, tasks_, wrapped};
  // What the fake shell start returns and the answer the page must get for it. A refusal has its
  // own sentence, while running out of memory falls to the general one with its code, 8.
  struct Case {
    std::intptr_t shell;
    Answer answer;
  } cases[] = {
      {platform::kShellAccessDenied, {false, json_string("Нужно разрешение Windows: без него служба не установится")}},
      {platform::kShellStarted, {true, "null"}},
      {platform::kShellOutOfMemory, {false, json_string("Не удалось запустить установку службы (код 8)")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    wrapped.table.set_shell_answer(c.shell);
    // Captured by reference and read without a lock or a wait, which holds only while
    // install_service answers before dispatch_command returns.
    std::optional<Answer> got;
    ASSERT_TRUE(dispatch_command(
        Invocation("install_service", json::parse("{}").value(), std::nullopt, [&](Answer a) { got = std::move(a); }),
        host));
    EXPECT_EQ(got, c.answer);
    const auto asked = wrapped.table.shell_requests();
    ASSERT_FALSE(asked.empty());
    // The verb runas is what makes Windows ask for elevation. back() is this round's request,
    // since the one table serves all the rounds.
    EXPECT_EQ(asked.back().verb, "runas");
    EXPECT_EQ(asked.back().parameters, "install");
  }
}

TEST_F(CommandDispatcherTest, WindowAndExit) {
  // The window's name comes from the invocation, not from the arguments, which are empty here.
  EXPECT_EQ(call("hide_window", "{}", "main").answer, (Answer{true, "null"}));
  EXPECT_EQ(shell_.hidden, std::vector<std::string>{"main"});
  shell_.hide_fails = true;
  EXPECT_EQ(call("hide_window", "{}", "main").answer, (Answer{false, "\"window is gone\""}));
  // A call that comes from no window has nothing to hide: it fails before the shell is asked, so
  // hidden stays at the two entries made above.
  Call no_window = call("hide_window");
  ASSERT_TRUE(no_window.answer);
  EXPECT_FALSE(no_window.answer->ok);
  EXPECT_EQ(shell_.hidden.size(), 2u);

  // The hide is not waited for: the call returns, and the answer comes when the shell has hidden
  // the window, or never once the shell has ended.
  shell_.hide_fails = false;
  shell_.defer_hide = true;
  // Does not wait: with the hide deferred no answer is coming, and call() would sit out its 30
  // seconds.
  Call pending = call("hide_window", "{}", "main", false);
  EXPECT_TRUE(pending.handled);
  EXPECT_FALSE(pending.answer);
  // A box held by the case itself, because call() returns a copy of the answer and a later one
  // could not be seen through it. This second hide also pushes the first one's callback out of the
  // shell's single slot.
  auto box = std::make_shared<AnswerBox>();
  auto doc = json::parse("{}");
  Invocation inv("hide_window", std::move(doc).value(), "main", [box](Answer a) { box->answer = std::move(a); });
  ASSERT_TRUE(dispatch_command(std::move(inv), host_));
  EXPECT_FALSE(box->answer);
  // Completes the hide from another thread, as a shell's main loop might. The join puts the write
  // before the read below, which is why this callback takes no lock.
  std::thread([done = std::move(shell_.deferred)] { done(ok_status()); }).join();
  EXPECT_EQ(box->answer, (Answer{true, "null"}));

  EXPECT_EQ(call("quit_app").answer, (Answer{true, "null"}));
  // Asked for once, with status 0. The page still gets its answer above.
  EXPECT_EQ(shell_.exits, std::vector<int>{0});
}

TEST_F(CommandDispatcherTest, TaskCommandsAnswerFromTheirTask) {
  // No targets means no probes to wait for, yet the call must still be answered, with an empty
  // list.
  Call empty = call("ping_nodes", R"({"targets":[]})");
  EXPECT_TRUE(empty.handled);
  EXPECT_EQ(empty.answer, (Answer{true, "[]"}));
  // Straight from the task: the shell's reply carries it to the page, in one crossing.
  EXPECT_NE(empty.answered_on, std::this_thread::get_id());

  // For a task command even a bad argument is refused from the pool: the text is the same as
  // elsewhere, only the thread differs.
  Call refused_later = call("download_update", R"({"url":"https://x","sha256":"y"})");
  EXPECT_TRUE(refused_later.handled);
  EXPECT_EQ(refused_later.answer, refused("download_update", "version", "missing required key `version`"));
  EXPECT_NE(refused_later.answered_on, std::this_thread::get_id());

  // The same target twice gives two entries, not one merged. A probe that gets no connection is a
  // null in its entry and leaves the answer as a whole successful.
  Call closed = call("ping_nodes", R"({"targets":[["127.0.0.1",1],["127.0.0.1",1]]})");
  EXPECT_EQ(closed.answer, (Answer{true, R"([{"address":"127.0.0.1","port":1,"ms":null},{"address":"127.0.0.1","port":1,"ms":null}])"}));

  // A SHA-256 in hex has 64 digits, so abc is no digest. The answer speaks of the checksum and not
  // of a failed connection to port 1.
  Call bad_digest = call("download_update_part", R"({"url":"https://127.0.0.1:1/x","sha256":"abc","name":"part"})");
  EXPECT_EQ(bad_digest.answer, (Answer{false, "\"Сервер не назвал контрольную сумму обновления\""}));
}

}  // namespace
}  // namespace mirvel::desktop
