/*
 * Drives the set, the restore and the repair at start of the system proxy over an in-memory
 * registry, a fake clock and, where the port's holder matters, a fake network. A set probes the
 * port, checks who listens on it, reads the current settings, writes them to a stash file and only
 * then changes the variables and Internet Settings. A restore or the next start puts the stash
 * back and deletes it. The tests compare whole snapshots of the registry, the order of its events
 * and the log lines. The last three check without the fixture how a stash is parsed, how settings
 * are written as JSON and how a proxy is picked for a host.
 */
#include "desktop/system_proxy.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/tests/system_proxy_fixture.h"

namespace mirvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace platform;
using namespace proxy_test;

// The full round trip over a profile that already has a proxy of its own: what the set returns,
// what it writes, what it stashes and that the restore undoes it to the byte.
TEST_F(SystemProxyTest, SetThenRestoreLeavesEverythingAsItWas) {
  seed_user_settings();
  const auto before = snapshot();
  const std::string p = proxy_.text();

  auto saved = set_system_proxy_impl(env_, proxy_.port());
  ASSERT_TRUE(saved.ok()) << saved.error().joined();
  EXPECT_EQ(saved->proxy, (SavedProxy{1, "corp-proxy:8080", kLongBypass}));
  // Six names but three values: the registry ignores case, so http_proxy reads what was seeded as
  // HTTP_PROXY, and both spellings of NO_PROXY read the same text. A name with no value is kept as
  // nullopt, not as an empty string.
  EXPECT_EQ(saved->env, (EnvList{{"HTTP_PROXY", "http://corp-proxy:3128"},
                                 {"HTTPS_PROXY", std::nullopt},
                                 {"http_proxy", "http://corp-proxy:3128"},
                                 {"https_proxy", std::nullopt},
                                 {"NO_PROXY", kLongNoProxy},
                                 {"no_proxy", kLongNoProxy}}));
  // The port answered the first probe, so there was no pause before another.
  EXPECT_TRUE(env_.fake_clock().sleeps().empty());

  EXPECT_EQ(text_of(kInternet, "ProxyServer"), "http=127.0.0.1:" + p + ";https=127.0.0.1:" + p);
  EXPECT_EQ(text_of(kInternet, "ProxyOverride"), std::string(PROXY_OVERRIDE_TEXT));
  EXPECT_EQ(stored(kInternet, "ProxyEnable"), Stored(std::pair(kRegDword, std::vector<uint8_t>{1, 0, 0, 0})));
  for (auto name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
    EXPECT_EQ(text_of(kEnv, name), "http://127.0.0.1:" + p);
  }
  EXPECT_EQ(text_of(kEnv, "NO_PROXY"), std::string(NO_PROXY_TEXT));
  // The stash holds exactly what the set returned, together with the port, which is how a later
  // start recognises settings that are ours.
  EXPECT_EQ(load_stash(env_), (Stash{proxy_.port(), *saved}));

  // Only the proxy part is handed back, yet the snapshot must match the variables too: those come
  // from the stash.
  ASSERT_TRUE(restore_system_proxy(env_, saved->proxy).ok());
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(stash_file()));

  // The second line quotes ProxyServer as it stands in the registry after the set. A restore whose
  // settings match the stash adds no line.
  EXPECT_EQ(log_texts(), (std::vector<std::string>{
                             "прокси Windows: пробую включить на " + p,
                             "прокси Windows включён на " + p + ": сейчас в реестре Some(\"http=127.0.0.1:" +
                                 p + ";https=127.0.0.1:" + p + "\")"}));
}

TEST_F(SystemProxyTest, FirstSetOnAnEmptyProfileStashesNothingButNullsInOrder) {
  std::vector<std::pair<std::string, bool>> seen;  // event, stash present at that moment
  // The observer runs at each registry event and notes whether the stash file exists at that
  // moment, which turns the order of file and registry writes into something to compare.
  memory().set_observer([&](const std::string& e) { seen.emplace_back(e, fs::exists(stash_file())); });
  auto saved = set_system_proxy_impl(env_, proxy_.port());
  ASSERT_TRUE(saved.ok());
  // Detached before the results are examined, since the callback refers to the local vector and
  // must not outlive it.
  memory().set_observer(nullptr);
  EXPECT_EQ(saved->proxy, SavedProxy{});

  const std::string p = proxy_.text();
  // The texts of a missing value and of an empty one are both "", so the names that did not exist
  // are listed apart under "absent". Without that list the restore could not tell which values to
  // delete.
  EXPECT_EQ(slurp(stash_file()),
            "{\"port\":" + p +
                ",\"saved\":{\"enable\":0,\"server\":\"\",\"bypass\":\"\",\"env\":[[\"HTTP_PROXY\",null],"
                "[\"HTTPS_PROXY\",null],[\"http_proxy\",null],[\"https_proxy\",null],[\"NO_PROXY\",null],"
                "[\"no_proxy\",null]]},\"absent\":[\"ProxyEnable\",\"ProxyServer\",\"ProxyOverride\"]}");
  // The stash is on disk before the first change: a crash anywhere after it leaves what the next
  // start needs to put everything back.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"set HKCU\\Environment HTTP_PROXY", true},
      {"set HKCU\\Environment HTTPS_PROXY", true},
      {"set HKCU\\Environment http_proxy", true},
      {"set HKCU\\Environment https_proxy", true},
      {"set HKCU\\Environment NO_PROXY", true},
      {"set HKCU\\Environment no_proxy", true},
      {"close HKCU\\Environment", true},
      {"broadcast WM_SETTINGCHANGE Environment flags 2 timeout 2000", true},
      {"set " + kInternetEvent + " ProxyServer", true},
      {"set " + kInternetEvent + " ProxyOverride", true},
      {"set " + kInternetEvent + " ProxyEnable", true},
      {"close " + kInternetEvent, true},
      {"internet option 39", true},
      {"internet option 37", true},
  };
  // The order is part of the check. Each key is closed before the change is announced, and
  // ProxyEnable is written after the address and the bypass list, so the proxy is not switched on
  // with an old address.
  EXPECT_EQ(seen, expected);
}

// A value the person never had is gone again after the restore and after a repair at start,
// while one they had, even empty, is written back.
TEST_F(SystemProxyTest, ValuesThatDidNotExistBeforeTheSetDoNotExistAfterIt) {
  // One value exists but is empty while ProxyOverride and ProxyEnable are missing, so the restore
  // has to treat the two kinds differently.
  put_text(kInternet, "ProxyServer", "");
  // The second round starts from what the first left behind, so a value not removed there would be
  // stashed as the person's own and fail here.
  for (bool at_start : {false, true}) {
    SCOPED_TRACE(at_start ? "repaired at start" : "restored");
    auto saved = set_system_proxy_impl(env_, proxy_.port());
    ASSERT_TRUE(saved.ok()) << saved.error().joined();
    // Makes sure that the set did create the value; otherwise its absence afterwards would prove
    // nothing.
    ASSERT_TRUE(stored(kInternet, "ProxyOverride").has_value());
    if (at_start) {
      recover_proxy_at_start(env_);
    } else {
      ASSERT_TRUE(restore_system_proxy(env_, saved->proxy).ok());
    }
    EXPECT_FALSE(stored(kInternet, "ProxyOverride").has_value());
    EXPECT_FALSE(stored(kInternet, "ProxyEnable").has_value());
    EXPECT_EQ(stored(kInternet, "ProxyServer"), (Stored{{kRegSz, reg_sz_data("")}}));
    EXPECT_FALSE(fs::exists(stash_file()));
  }
  // Settings handed back that differ from the stash's do not bring a value back either.
  ASSERT_TRUE(set_system_proxy_impl(env_, proxy_.port()).ok());
  // The bypass handed in is not the stash's, which recorded the value as absent. The stash
  // decides, so the value is deleted rather than written as "*.corp".
  ASSERT_TRUE(restore_system_proxy(env_, SavedProxy{0, "", "*.corp"}).ok());
  EXPECT_FALSE(stored(kInternet, "ProxyOverride").has_value());
}

// Repeating a set must not stash our own proxy as if it were the person's, or the restore would
// leave the machine pointing at our port.
TEST_F(SystemProxyTest, SecondSetWithTheSamePortAnswersTheStashAndKeepsIt) {
  seed_user_settings();
  auto first = set_system_proxy_impl(env_, proxy_.port());
  ASSERT_TRUE(first.ok());
  const std::string stash_bytes = slurp(stash_file());

  auto second = set_system_proxy_impl(env_, proxy_.port());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first) << "the settings from before the first set, not our own";
  // The file is compared byte for byte, as the second set must not rewrite it.
  EXPECT_EQ(slurp(stash_file()), stash_bytes);

  // Another port: the stash takes the settings of that moment, which point at the first port.
  LoopbackPort other(true);
  // This is the first port: the third set finds the registry pointing at it, and those are the
  // settings it returns and stashes under the new port.
  const std::string p = proxy_.text();
  auto third = set_system_proxy_impl(env_, other.port());
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->proxy, (SavedProxy{1, "http=127.0.0.1:" + p + ";https=127.0.0.1:" + p,
                                      std::string(PROXY_OVERRIDE_TEXT)}));
  auto stash = load_stash(env_);
  ASSERT_TRUE(stash);
  EXPECT_EQ(stash->port, other.port());
  EXPECT_EQ(stash->saved, *third);
}

TEST_F(SystemProxyTest, PortThatNeverAnswersIsTriedFiveTimesAndChangesNothing) {
  LoopbackPort closed(false);
  // Asking for the fake network also turns off the fixture's handling of wine's listener table, so
  // the answers given here arrive unchanged.
  platform::testing::FakeNetwork& network = env_.fake_network();
  seed_user_settings();
  // Seeding made events of its own. They are dropped so that an empty list later means that the
  // set wrote nothing.
  memory().clear_events();
  const auto before = snapshot();

  auto r = set_system_proxy_impl(env_, closed.port());
  const std::string c = closed.text();
  const std::string e = "порт " + c + " не отвечает - прокси Windows не включён, чтобы не оставить машину без сети";
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outermost(), e);
  const platform::testing::FakeNetwork::Connect probe{platform::testing::endpoint("127.0.0.1", closed.port()),
                                                      std::chrono::milliseconds(200)};
  // Five probes, each with a limit of 200 ms.
  EXPECT_EQ(network.connects(), std::vector(5, probe));
  // There is a pause after each probe, the last one included: five of 200 ms, one second in all.
  // The fake clock records them and moves on, so the test does not wait.
  EXPECT_EQ(env_.fake_clock().sleeps(), std::vector<std::chrono::nanoseconds>(5, std::chrono::milliseconds(200)));
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(memory().events().empty());
  EXPECT_FALSE(fs::exists(stash_file()));
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"прокси Windows: пробую включить на " + c,
                                                   "прокси Windows: порт " + c + " не ответил - " + e}));

  // An answer on the third try goes on after two pauses.
  network.listen(probe.to);
  // An answering port is not enough: the holder is looked up next, so one that is accepted has to
  // be named for the set to go through.
  network.hold_listener(closed.port(), {platform::ListenerOwner::Account::system, std::nullopt});
  // The next two connects fail and the third is answered.
  env_.plan().add({platform::testing::kNetworkFacility, "connect", "", 1, 2, {}});
  EXPECT_TRUE(set_system_proxy_impl(env_, closed.port()).ok());
  // The counts go on from the first half: five pauses and five connects there, then two pauses and
  // three connects here, as the answered probe is followed by no pause.
  EXPECT_EQ(env_.fake_clock().sleeps().size(), 5u + 2u);
  EXPECT_EQ(env_.plan().calls(platform::testing::kNetworkFacility, "connect"), 5 + 3);
}

// Another person listening on the port would see every request of the person's browser.
TEST_F(SystemProxyTest, APortHeldByAnotherAccountIsRefusedAndChangesNothing) {
  using Account = platform::ListenerOwner::Account;
  // A fixed number will do, because the listener exists only in the fake network and no real port
  // is opened.
  const uint16_t port = 10809;
  const std::string p = std::to_string(port);
  const std::string refused = "порт " + p + " занят другой программой - прокси Windows не включён";
  // holder is what the lookup finds, with nullopt for no listener. lookup_fails makes the lookup
  // itself return an error, in which case the holder does not count. accepted tells whether the
  // set must succeed.
  struct Case {
    const char* what;
    std::optional<platform::ListenerOwner> holder;
    bool lookup_fails;
    bool accepted;
  } cases[] = {
      {"the service's account", platform::ListenerOwner{Account::system, std::nullopt}, false, true},
      {"this program's own account", platform::ListenerOwner{Account::own, 4242}, false, true},
      {"another person's account", platform::ListenerOwner{Account::other, std::nullopt}, false, false},
      {"a holder that cannot be told", platform::ListenerOwner{Account::system, 1}, true, false},
      {"gone between the probe and the look", std::nullopt, false, false},
  };
  platform::testing::FakeNetwork& network = env_.fake_network();
  network.listen(platform::testing::endpoint("127.0.0.1", port));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The stash and the log are removed before each case: the log is compared as a whole, and a
    // stash left over would make the later check for its absence fail.
    fs::remove(stash_file());
    fs::remove(root_.config() / "Mirvel/app.log");
    seed_user_settings();
    const auto before = snapshot();
    if (c.holder) network.hold_listener(port, *c.holder);
    else network.release_listener(port);
    // The holder in this case is the system account, which is accepted in the first case. The
    // refusal therefore comes from the failed lookup alone: a holder that cannot be told counts as
    // a stranger.
    if (c.lookup_fails) env_.plan().fail_nth(platform::testing::kNetworkFacility, "listener", 1);

    auto r = set_system_proxy_impl(env_, port);
    EXPECT_EQ(r.ok(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(text_of(kInternet, "ProxyServer"), "http=127.0.0.1:" + p + ";https=127.0.0.1:" + p);
      // Undone here so that the next case starts from the seeded settings with no stash.
      ASSERT_TRUE(restore_system_proxy_impl(env_, *r).ok());
      continue;
    }
    EXPECT_EQ(r.error().outermost(), refused);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(stash_file()));
    EXPECT_EQ(log_texts(), (std::vector<std::string>{"прокси Windows: пробую включить на " + p,
                                                     "прокси Windows: порт " + p + " слушает не служба Mirvel - " +
                                                         refused}));
  }
}

// Where nothing of the holder's can be read but its process (the service's xray, seen by the
// person's unelevated program on Windows), the holder is the core when it is the process the
// service named; a core restarted between the answer and the look is asked after once more.
TEST_F(SystemProxyTest, TheProcessTheServiceNamesIsTheOneHolderBelieved) {
  using Account = platform::ListenerOwner::Account;
  const uint16_t port = 10809;
  using Pid = std::optional<uint32_t>;
  // answers is what the service names at each question and asked is how many questions the set may
  // put: one when the first answer matches the holder, otherwise two.
  struct Case {
    const char* what;
    std::vector<Pid> answers;  // the service's answers, in order
    bool accepted;
    size_t asked;
  } cases[] = {
      {"the named process", {900}, true, 1},
      {"a restart between the answer and the look", {899, 900}, true, 2},
      {"another process, named twice", {899, 899}, false, 2},
      {"another process, then none named", {899, std::nullopt}, false, 2},
      {"none named, twice", {std::nullopt}, false, 2},
      {"none named, then the holder", {std::nullopt, 900}, true, 2},
  };
  platform::testing::FakeNetwork& network = env_.fake_network();
  network.listen(platform::testing::endpoint("127.0.0.1", port));
  // The account alone would have this holder refused, as for another person above, so acceptance
  // can come only from the process number 900.
  network.hold_listener(port, {Account::other, 900});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(stash_file());
    seed_user_settings();
    const auto before = snapshot();
    size_t asked = 0;
    auto r = set_system_proxy_impl(env_, port, [&]() -> Pid {
      // Once the list is used up its last answer repeats. With the single answer nullopt the first
      // question takes index 0 and the second min(1, 0), which is 0 again.
      return c.answers[std::min(asked++, c.answers.size() - 1)];
    });
    // For the answers 899 and 900 the first does not match the holder 900, the second does, and
    // the count is 2. A mismatch never leads to a third question.
    EXPECT_EQ(asked, c.asked);
    ASSERT_EQ(r.ok(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(text_of(kInternet, "ProxyServer"), "http=127.0.0.1:10809;https=127.0.0.1:10809");
      ASSERT_TRUE(restore_system_proxy_impl(env_, *r).ok());
    } else {
      EXPECT_EQ(r.error().outermost(), "порт 10809 занят другой программой - прокси Windows не включён");
      EXPECT_EQ(snapshot(), before);
    }
  }
}

// Without the stash a crash would leave the machine on a dead proxy with the person's own
// settings gone, so a stash that cannot be written stops the set before anything changes.
TEST_F(SystemProxyTest, AStashThatCannotBeWrittenChangesNothing) {
  seed_user_settings();
  memory().clear_events();
  const auto before = snapshot();
  // The steps of saving the stash in their order: the folder, the temporary file, its contents and
  // the rename. Each is made to fail in turn.
  const char* failing[] = {"ensure_private_dir", "begin_replacement", "replacement_write", "replacement_commit"};
  for (const char* operation : failing) {
    SCOPED_TRACE(operation);
    // Drops the fault of the round before, so that one step fails at a time and each round reaches
    // the step it names.
    env_.plan().clear();
    env_.plan().fail_every(platform::testing::kFilesFacility, operation);
    fs::remove(root_.config() / "Mirvel/app.log");
    auto r = set_system_proxy_impl(env_, proxy_.port());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().outermost(), "не удалось сохранить прежние настройки прокси");
    EXPECT_EQ(snapshot(), before);
    // The snapshot shows that the values are the same; the empty event list shows that nothing was
    // written and put back in between.
    EXPECT_TRUE(memory().events().empty());
    EXPECT_FALSE(fs::exists(stash_file()));
  }
  env_.plan().clear();
  // The same call succeeds once the faults are gone, so it was the stash alone that stopped it.
  EXPECT_TRUE(set_system_proxy_impl(env_, proxy_.port()).ok());
  EXPECT_TRUE(fs::exists(stash_file()));
}

TEST_F(SystemProxyTest, SetStopsOrGoesOnAsEachKeyAllows) {
  seed_user_settings();
  const auto before = snapshot();

  // Settings that cannot be read cannot be saved, so the set ends before it writes a stash or
  // changes a variable.
  faults().set_fault(RegistryHive::current_user, kInternet, {.deny_read = true});
  auto r = set_system_proxy_impl(env_, proxy_.port());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outermost(), "не удалось прочитать настройки прокси");
  EXPECT_EQ(log_texts().back(), "прокси Windows: не удалось прочитать текущие настройки");
  faults().clear_faults();
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(stash_file()));

  // Internet Settings readable but not writable: the variables and the stash stay written.
  faults().set_fault(RegistryHive::current_user, kInternet, {.deny_write = true});
  r = set_system_proxy_impl(env_, proxy_.port());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outermost(), "нет доступа к настройкам прокси");
  // The variables are written before Internet Settings is opened for writing, so when that fails
  // they already point at our port. This is why the stash must stay: it is what brings them back.
  EXPECT_EQ(text_of(kEnv, "HTTP_PROXY"), "http://127.0.0.1:" + proxy_.text());
  EXPECT_EQ(text_of(kInternet, "ProxyServer"), "corp-proxy:8080");
  ASSERT_TRUE(load_stash(env_));
  // The first entry is HTTP_PROXY, and it holds the person's value from before the set.
  EXPECT_EQ(load_stash(env_)->saved.env[0].second, "http://corp-proxy:3128");
  faults().clear_faults();
  // With the key writable again, the stash kept from the failed set is enough to put everything
  // back.
  ASSERT_TRUE(restore_system_proxy(env_, load_stash(env_)->saved.proxy).ok());
  EXPECT_EQ(snapshot(), before);

  // Without the Environment key the proxy is still set; the stash has no variables.
  faults().set_fault(RegistryHive::current_user, kEnv, {.missing = true});
  r = set_system_proxy_impl(env_, proxy_.port());
  ASSERT_TRUE(r.ok());
  // An empty list means that the variables were not read, which is not the same as a list of names
  // with nullopt: an empty one gives a restore nothing to write or delete.
  EXPECT_TRUE(r->env.empty());
  EXPECT_TRUE(load_stash(env_)->saved.env.empty());
}

TEST_F(SystemProxyTest, RestorePutsBackTheStashAndItsVariables) {
  seed_user_settings();
  auto saved = set_system_proxy_impl(env_, proxy_.port());
  ASSERT_TRUE(saved.ok());

  // Not writable: nothing changes, the stash stays for the next try.
  const auto during = snapshot();
  // The variables could still be written here, but the snapshot below covers them as well: the
  // restore must find the key closed to it before it touches them.
  faults().set_fault(RegistryHive::current_user, kInternet, {.deny_write = true});
  auto r = restore_system_proxy(env_, saved->proxy);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outermost(), "нет доступа к настройкам прокси");
  EXPECT_EQ(snapshot(), during);
  EXPECT_TRUE(fs::exists(stash_file()));
  faults().clear_faults();

  // Empty texts of the stash are written as empty values, not deleted.
  spit(stash_file(), R"({"port":1,"saved":{"enable":0,"server":"","bypass":""}})");
  // The hand-written stash has no "absent" list, so its empty texts count as values that existed.
  // The settings handed in match it.
  ASSERT_TRUE(restore_system_proxy(env_, SavedProxy{0, "", ""}).ok());
  // An empty text is stored as its UTF-16 terminator alone, two zero bytes.
  EXPECT_EQ(stored(kInternet, "ProxyServer"), Stored(std::pair(kRegSz, std::vector<uint8_t>{0, 0})));
  EXPECT_EQ(stored(kInternet, "ProxyOverride"), Stored(std::pair(kRegSz, std::vector<uint8_t>{0, 0})));
  // A stash without "env" leaves the variables alone, but the change is still broadcast.
  EXPECT_EQ(text_of(kEnv, "HTTP_PROXY"), "http://127.0.0.1:" + proxy_.text());
  EXPECT_EQ(memory().events().back(), "broadcast WM_SETTINGCHANGE Environment flags 2 timeout 2000");
  // A stash without variables is still complete, so the restore succeeds and deletes it.
  EXPECT_FALSE(fs::exists(stash_file()));
}

// A script in the page could hand the restore a proxy of its choosing, which would pass every
// check of the set and outlive the next start: only what this program stashed goes back.
TEST_F(SystemProxyTest, SettingsThatAreNotTheStashsNeverReachTheRegistry) {
  // Differs from the seeded settings in both address and bypass list, so any part of it that
  // reached the registry would show in the snapshot.
  const SavedProxy forged{1, "evil.example:3128", "<local>"};
  seed_user_settings();
  const auto before = snapshot();

  // Without a stash there is nothing of ours to put back.
  fs::remove(root_.config() / "Mirvel/app.log");
  memory().clear_events();
  // Nothing to restore counts as success: the call changes no value and leaves a line in the log.
  ASSERT_TRUE(restore_system_proxy(env_, forged).ok());
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(memory().events().empty());
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"прокси Windows: возвращать нечего - прежние настройки не сохранены"}));

  // With one, the stash's settings and variables come back, whatever was handed in.
  for (const Saved& given : {Saved{forged, {}}, Saved{forged, {{"HTTP_PROXY", "http://evil.example:3128"}}}}) {
    auto saved = set_system_proxy_impl(env_, proxy_.port());
    ASSERT_TRUE(saved.ok());
    // Removed after the set, which writes lines of its own, so that the comparison below sees the
    // restore's line alone.
    fs::remove(root_.config() / "Mirvel/app.log");
    ASSERT_TRUE(restore_system_proxy_impl(env_, given).ok());
    // The second of the given settings also carries a forged variable, and that must not come back
    // either.
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(stash_file()));
    EXPECT_EQ(log_texts(), (std::vector<std::string>{
                               "прокси Windows: прислали не те настройки, что были сохранены - возвращаю сохранённые"}));
  }

  // A forged restore before the next start leaves nothing for the start to keep either.
  ASSERT_TRUE(set_system_proxy_impl(env_, proxy_.port()).ok());
  ASSERT_TRUE(restore_system_proxy(env_, forged).ok());
  // The restore has used up the stash, so the start finds nothing to repair and must leave the
  // person's settings as they are.
  recover_proxy_at_start(env_);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(SystemProxyTest, StartRepairsOnlyWhatStillPointsAtTheStashedPort) {
  // Its null for NO_PROXY means that the variable did not exist, so putting the variables back
  // deletes it.
  const std::string stash =
      R"({"port":1080,"saved":{"enable":1,"server":"corp:1","bypass":"b","env":[["HTTP_PROXY","http://corp"],["NO_PROXY",null]]}})";
  // Settings and variables are judged apart, each by whether it still points at the stashed port,
  // so one may come back without the other.
  struct Case {
    uint32_t enable;
    std::string server, http_proxy;
    bool settings_back, variables_back;
  };
  const Case cases[] = {
      {1, "http=127.0.0.1:1080;https=127.0.0.1:1080", "http://127.0.0.1:1080", true, true},
      {0, "http=127.0.0.1:1080;https=127.0.0.1:1080", "http://127.0.0.1:1080", false, true},
      {1, "corp:9", "http://other", false, false},
      {1, "http=127.0.0.1:10809", "http://127.0.0.1:10809", true, true},  // a substring test
  };
  for (const Case& c : cases) {
    put_enable(c.enable);
    put_text(kInternet, "ProxyServer", c.server);
    put_text(kInternet, "ProxyOverride", "ours");
    put_text(kEnv, "HTTP_PROXY", c.http_proxy);
    put_text(kEnv, "NO_PROXY", "ours");
    spit(stash_file(), stash);
    recover_proxy_at_start(env_);
    // The stash is deleted in each case, also when nothing was put back, so the next start does
    // not judge it again.
    EXPECT_FALSE(fs::exists(stash_file()));
    EXPECT_EQ(text_of(kInternet, "ProxyServer"), c.settings_back ? "corp:1" : c.server) << c.server;
    // The bypass list follows the verdict on ProxyServer and ProxyEnable; its own text is not what
    // decides.
    EXPECT_EQ(text_of(kInternet, "ProxyOverride"), c.settings_back ? "b" : "ours");
    EXPECT_EQ(text_of(kEnv, "HTTP_PROXY"), c.variables_back ? "http://corp" : c.http_proxy);
    EXPECT_EQ(text_of(kEnv, "NO_PROXY"), c.variables_back ? std::nullopt : std::optional<std::string>("ours"));
  }

  // A stash that does not read is deleted, and nothing else happens.
  put_enable(1);
  // The registry points at the stashed port again, so a stash that could be read would set off a
  // repair. That it stays as it is shows that the bad ones were ignored.
  put_text(kInternet, "ProxyServer", "http=127.0.0.1:1080");
  put_text(kEnv, "HTTP_PROXY", "http://127.0.0.1:1080");
  const auto before = snapshot();
  // Each text is broken in its own way: no JSON at all, something after the object, no port, and
  // no bypass.
  for (std::string bad : {std::string("not json"), stash + " x", std::string(R"({"saved":{"enable":1,"server":"","bypass":""}})"),
                          std::string(R"({"port":1080,"saved":{"enable":1,"server":""}})")}) {
    spit(stash_file(), bad);
    memory().clear_events();
    recover_proxy_at_start(env_);
    EXPECT_FALSE(fs::exists(stash_file())) << bad;
    EXPECT_TRUE(memory().events().empty()) << bad;
    EXPECT_EQ(snapshot(), before);
  }
  recover_proxy_at_start(env_);  // no stash: nothing
  EXPECT_EQ(snapshot(), before);
}

TEST_F(SystemProxyTest, StartScrubsOurVariablesWhenNoStashRemains) {
  // The value is written inside the lambda so that the check and what it depends on stay in one
  // expression.
  EXPECT_TRUE([this] {
    put_text(kEnv, "HTTPS_PROXY", "http://127.0.0.1:10809");
    return env_points_at_port(env_, 1080);
  }()) << "127.0.0.1:10809 contains 127.0.0.1:1080";

  put_text(kEnv, "NO_PROXY", "the user's own");
  memory().clear_events();
  scrub_proxy_env_at_start(env_);
  // Once a proxy variable points at our port, NO_PROXY is removed with the others, whatever text
  // it holds.
  for (auto name : USER_PROXY_VARIABLES) EXPECT_EQ(text_of(kEnv, name), std::nullopt) << name;
  auto events = memory().events();
  // Several variables are removed but the change is announced once, after which programs read the
  // environment anew.
  EXPECT_EQ(std::count(events.begin(), events.end(),
                       "broadcast WM_SETTINGCHANGE Environment flags 2 timeout 2000"), 1);
  EXPECT_EQ(log_texts(), std::vector<std::string>{"прокси Windows: убираю наши переменные окружения на 10809 - заначки нет"});

  put_text(kEnv, "HTTP_PROXY", "http://127.0.0.1:10809");
  // Two variables now name different ports, and the log line must give 10808.
  put_text(kEnv, "https_proxy", "http://127.0.0.1:10808");
  scrub_proxy_env_at_start(env_);
  EXPECT_EQ(log_texts().back(), "прокси Windows: убираю наши переменные окружения на 10808 - заначки нет");

  // An address outside the loopback is the person's own. The scrub then removes nothing, announces
  // nothing and logs nothing, so the log keeps its two lines.
  put_text(kEnv, "HTTP_PROXY", "http://corp:3128");
  memory().clear_events();
  scrub_proxy_env_at_start(env_);
  EXPECT_TRUE(memory().events().empty());
  EXPECT_EQ(log_texts().size(), 2u);
}

// A stash decides what is written to the registry, so anything out of the expected form makes the
// whole text unreadable instead of being filled in with defaults.
TEST(StashFormatTest, ReadsObjectsAndArraysStrictly) {
  const Stash full{8080, {{7, "s", "b"}, {{"HTTP_PROXY", "v"}, {"NO_PROXY", std::nullopt}}}};
  const Stash bare{8080, {{7, "s", "b"}, {}}};
  // What the program writes, it must read back unchanged, nulls among the variables included.
  EXPECT_EQ(parse_stash(stash_json(full)), full);
  struct Case {
    std::string text;
    std::optional<Stash> stash;
  };
  // Keys may come in any order, unknown ones are skipped, "env" may be left out, and arrays are
  // read by position. Refused are a repeated key, a null where a text or list is needed, a wrong
  // number of elements and text after the end, though white space is allowed. Numbers must be
  // whole and in range: 65536 is one past the largest port and 4294967296 one past the largest
  // 32-bit value.
  const Case cases[] = {
      {R"({"port":8080,"saved":{"enable":7,"server":"s","bypass":"b"}})", bare},
      {R"([8080,[7,"s","b"]])", bare},
      {R"([8080,[7,"s","b",[["HTTP_PROXY","v"],["NO_PROXY",null]]]])", full},
      {" {\"saved\":{\"bypass\":\"b\",\"server\":\"s\",\"enable\":7,\"x\":1},\"port\":8080,\"y\":[]} \r\n\t", bare},
      {R"({"port":8080,"port":8080,"saved":{"enable":7,"server":"s","bypass":"b"}})", std::nullopt},
      {R"({"port":8080,"saved":{"enable":7,"server":"s","bypass":"b","env":null}})", std::nullopt},
      {R"({"port":8080,"saved":{"enable":7,"server":"s","bypass":"b","env":[["a"]]}})", std::nullopt},
      {R"({"port":8080,"saved":{"enable":7,"server":"s","bypass":"b","env":[["a",1]]}})", std::nullopt},
      {R"({"port":65536,"saved":{"enable":7,"server":"s","bypass":"b"}})", std::nullopt},
      {R"({"port":8080,"saved":{"enable":-1,"server":"s","bypass":"b"}})", std::nullopt},
      {R"({"port":8080,"saved":{"enable":1.0,"server":"s","bypass":"b"}})", std::nullopt},
      {R"({"port":8080,"saved":{"enable":4294967296,"server":"s","bypass":"b"}})", std::nullopt},
      {R"({"port":8080,"saved":{"enable":7,"server":null,"bypass":"b"}})", std::nullopt},
      {R"([8080,[7,"s"]])", std::nullopt},
      {R"([8080,[7,"s","b"],1])", std::nullopt},
      {R"({"port":8080,"saved":{"enable":7,"server":"s","bypass":"b"}};)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_stash(c.text), c.stash) << c.text;
}

TEST(SavedProxyJsonTest, KeysInDeclaredOrder) {
  EXPECT_EQ(saved_proxy_json({4294967295u, "a\"ж", ""}), R"({"enable":4294967295,"server":"a\"ж","bypass":""})");
}

TEST(ProxyForHostTest, PicksTheHttpsEntryUnlessTheHostIsBypassed) {
  // One pattern of each kind: a plain name, an address prefix, a domain suffix and <local>, which
  // stands for names without a dot.
  const std::string bypass = "localhost;127.*;*.corp.example;<local>";
  struct Case {
    SavedProxy settings;
    // An empty proxy means a direct connection.
    std::string host, proxy;
  } cases[] = {
      {{0, "10.0.0.1:3128", ""}, "updates.example", ""},
      {{1, "10.0.0.1:3128", ""}, "updates.example", "http://10.0.0.1:3128"},
      {{1, "http=127.0.0.1:10809;https=127.0.0.1:10809", bypass}, "updates.example", "http://127.0.0.1:10809"},
      {{1, "http=10.0.0.1:80;HTTPS=10.0.0.2:443", ""}, "updates.example", "http://10.0.0.2:443"},
      {{1, "http=10.0.0.1:80;socks=10.0.0.3:1080", ""}, "updates.example", ""},
      {{1, "http=127.0.0.1:10809;https=127.0.0.1:10809", bypass}, "127.0.0.1", ""},
      {{1, "http=127.0.0.1:10809;https=127.0.0.1:10809", bypass}, "LOCALHOST", ""},
      {{1, "http=127.0.0.1:10809;https=127.0.0.1:10809", bypass}, "cdn.corp.example", ""},
      {{1, "http=127.0.0.1:10809;https=127.0.0.1:10809", bypass}, "intranet", ""},
      {{1, "127.0.0.1:10809", bypass}, "corp.example", "http://127.0.0.1:10809"},
      {{1, "https://proxy.example:8443", ""}, "updates.example", "https://proxy.example:8443"},
      {{1, "", ""}, "updates.example", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy_for_host(c.settings, c.host), c.proxy) << c.settings.server << " " << c.host;
  }
}

}  // namespace
}  // namespace mirvel::desktop
