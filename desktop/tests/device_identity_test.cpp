/*
 * Checks the device record from the id's source to the bytes on disk. The tests prepare the
 * registry and device.json, call the device functions, then read the file and its folder again, so
 * both the answer and what was left behind are compared. They cover the id's derivation, the
 * stored layout, which texts count as a record, failures at successive steps of a save, and
 * recovery from damage. Faults set in env_ last until they are cleared, so the order of steps
 * within a test matters.
 */
#include "desktop/device_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>

#include "desktop/tests/device_identity_fixture.h"
#include "platform/os_error.h"
#include "platform/testing/file_modes.h"
#include "platform/testing/test_env.h"

namespace mirvel::desktop {
namespace {

namespace fs = std::filesystem;

TEST_F(DeviceIdentityTest, IdComesFromTheTrimmedMachineGuidAndSurvivesDeletion) {
  EXPECT_EQ(derive_device_id("ABC def"),
            "8392ed8457cbc3fa3625a4e5552967757c4f6182322b403eed90e753b237c31f");
  EXPECT_EQ(*device_id(env_), kGuidId);
  // With the record gone the id can only be derived again, and the same GUID gives the same id.
  fs::remove(file());
  EXPECT_EQ(*device_id(env_), kGuidId);

  // Only the blanks at the ends go; the one inside is part of the GUID and stays.
  set_guid(" \t ABC def \n");
  EXPECT_EQ(read_machine_guid(env_), "ABC def");

  // Blank, missing or oversized (a 256-byte buffer holds 127 units and the NUL): the random seed.
  for (std::string bad : {std::string(" \n\t"), std::string(128, 'a'), std::string()}) {
    // The empty string stands for a missing value here, not for an empty one.
    if (bad.empty()) remove_guid();
    else set_guid(bad);
    EXPECT_EQ(read_machine_guid(env_), std::nullopt) << bad.size();
  }
  // The longest text that fits: 127 units and the NUL are 128 units of two bytes, exactly 256. One
  // more unit would need 258 bytes.
  set_guid(std::string(127, 'a'));
  EXPECT_EQ(read_machine_guid(env_), std::string(127, 'a'));

  remove_guid();
  fs::remove(file());
  std::string a = *device_id(env_);
  // Without this removal the second call would read the stored id back and the two would be equal.
  fs::remove(file());
  std::string b = *device_id(env_);
  EXPECT_NE(a, b) << "without a GUID every re-creation is a new id";
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(fallback_device_seed(env_).starts_with("random:"));
}

TEST_F(DeviceIdentityTest, RememberedDeviceRoundTripsWithTheTokenProtected) {
  const std::string token = "tok-секрет-12345";
  ASSERT_TRUE(remember_device(env_, token, "Анна@example.com").ok());
  std::string text = slurp(file());
  EXPECT_EQ(text.find("tok-"), std::string::npos) << "the token is never in the clear";

  // Layout: one key per line, two-blank indent, no line feed after the brace.
  auto token_start = text.find("\"token\": \"") + 10;
  // The protected token is cut out of the file and put into the expected text, so the comparison
  // fixes everything around it without knowing its value. The 10 added above is the length of the
  // searched key, colon, blank and opening quote.
  std::string stored = text.substr(token_start, text.find('"', token_start) - token_start);
  EXPECT_EQ(text, std::string("{\n  \"id\": \"") + kGuidId + "\",\n  \"token\": \"" + stored +
                      "\",\n  \"email\": \"Анна@example.com\"\n}");
  EXPECT_TRUE(platform::testing::has_mode(file(), 0600)) << platform::testing::access_text(file());
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"device.json"}));

  // The outer dereference order is result first, then the optional token inside it.
  EXPECT_EQ(**device_token(env_), token);
  EXPECT_EQ(current_device(env_)->email, "Анна@example.com");

  // Absent values are written as null rather than left as they were, while the id is kept.
  ASSERT_TRUE(remember_device(env_, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(slurp(file()), std::string("{\n  \"id\": \"") + kGuidId +
                               "\",\n  \"token\": null,\n  \"email\": null\n}");
  EXPECT_EQ(*device_token(env_), std::nullopt);
}

TEST_F(DeviceIdentityTest, FilesThatDoNotReadAreReplacedAndOthersAreKept) {
  struct Case {
    std::string text;
    std::optional<Device> read;  // nullopt: replaced by a fresh record
  };
  // A repeated known key spoils the record, a repeated unknown one does not. The array form needs
  // exactly three items, in the order id, token, e-mail: two or four are refused. A token that is
  // not in the protected form is returned as it stands.
  const Case cases[] = {
      {"not json", std::nullopt},
      {R"({"id":""})", std::nullopt},
      {R"({"id":"x","id":"y"})", std::nullopt},
      {R"({"id":"x"} x)", std::nullopt},
      {"\xEF\xBB\xBF{\"id\":\"x\"}", std::nullopt},
      {R"({"token":"t"})", std::nullopt},
      {R"({"id":5})", std::nullopt},
      {R"({"id":"x","email":7})", std::nullopt},
      {R"(["x","t"])", std::nullopt},
      {R"(["x","t",null,1])", std::nullopt},
      {"{\"id\":\"\xFF\"}", std::nullopt},
      {"{\"id\":\"x\"} \t\r\n", Device{"x", std::nullopt, std::nullopt}},
      {R"({"id":"x","token":null,"email":"e","extra":[1,{"a":2}]})", Device{"x", std::nullopt, "e"}},
      {R"(["x","plain",null])", Device{"x", "plain", std::nullopt}},
      {R"({"id":"x","other":1,"other":2})", Device{"x", std::nullopt, std::nullopt}},
      {R"({"id":"x","token":"QUJD"})", Device{"x", "QUJD", std::nullopt}},  // base64, not ours
  };
  for (const Case& c : cases) {
    spit(file(), c.text);
    auto d = current_device(env_);
    ASSERT_TRUE(d.ok());
    // A replaced record is recognised by the id derived from the GUID, since the readable cases
    // all use "x".
    EXPECT_EQ(*d, c.read.value_or(Device{kGuidId, std::nullopt, std::nullopt})) << c.text;
  }

  // Extra keys disappear and a plain token gets protected at the next save.
  spit(file(), R"({"id":"x","token":"plain-token","extra":1})");
  ASSERT_TRUE(remember_device(env_, "plain-token", std::nullopt).ok());
  std::string text = slurp(file());
  EXPECT_EQ(text.find("plain-token"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(**device_token(env_), "plain-token");
}

TEST_F(DeviceIdentityTest, SaveFailuresNameTheirStepAndLeaveTheOldFile) {
  ASSERT_TRUE(remember_device(env_, "old", std::nullopt).ok());
  const std::string old = slurp(file());
  Device next{"id", "new", std::nullopt};

  // The record has a token to protect, so the save stops before device.json is touched.
  env_.data_protection_faults().set_failures(true, false);
  auto s = save_device(env_, folder(), next);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().outermost(), "не удалось сериализовать");
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"device.json"}));
  EXPECT_EQ(slurp(file()), old);
  EXPECT_EQ(remember_device(env_, "new", std::nullopt).error().outermost(), "не удалось сериализовать");
  // Must be cleared before the later saves of `next`, whose token would otherwise fail at this
  // same step and hide the errors under test.
  env_.data_protection_faults().set_failures(false, false);

  // No descriptor left for the temporary file, or the disk full while it is written or flushed.
  for (const char* step : {"begin_replacement", "replacement_write", "replacement_finish"}) {
    // The rule hits the first call of one step and is removed right after the save, so the next
    // round meets only its own fault. The record has no token, which keeps protection out of these
    // rounds.
    const int rule = env_.plan().fail_nth(platform::testing::kFilesFacility, step, 1, {.status = EMFILE});
    s = save_device(env_, folder(), Device{"id", std::nullopt, std::nullopt});
    env_.plan().remove(rule);
    ASSERT_FALSE(s.ok()) << step;
    EXPECT_EQ(s.error().joined(),
              "не удалось записать " + (folder() / "device.json.tmp").string() + ": " + platform::os_error_text(EMFILE))
        << step;
    EXPECT_EQ(slurp(file()), old) << step;
    EXPECT_EQ(folder_names(), (std::vector<std::string>{"device.json"})) << step;
  }

  // With a folder at the record's path the temporary file can be written, and the save fails only
  // at the final rename.
  fs::remove(file());
  spit(file() / "occupied", "");  // a non-empty folder cannot be renamed over
  s = save_device(env_, folder(), next);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().outermost(), "не удалось заменить device.json");
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"device.json"})) << "no temporary file stays";

  // A plain file as the parent makes creating the folder itself impossible, the earliest of the
  // file steps.
  spit(root_.dir() / "blocker", "");
  s = save_device(env_, root_.dir() / "blocker" / "Mirvel", next);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().outermost(), "не удалось создать " + (root_.dir() / "blocker" / "Mirvel").string());
}

// A record that reads but is no record (an empty file left by a full disk or a crash, a cut one)
// is made anew by whichever command comes first, so sign-in can always save its token; what a
// non-empty one held is kept beside it.
TEST_F(DeviceIdentityTest, DamagedRecordsAreRecreatedAndTheirBytesKeptAside) {
  ASSERT_TRUE(remember_device(env_, "old-token", "a@b.c").ok());
  // Half of a valid record serves below as the cut one.
  const std::string valid = slurp(file());
  const std::string contents[] = {"", " \n\t", "[]", "\x01garbage\xFF", valid.substr(0, valid.size() / 2)};
  // The three commands get one return type so that each can be the first to meet each damaged
  // text; a missing token becomes "null" to tell it from an error.
  const std::function<Result<std::string>()> commands[] = {
      [this] { return device_id(env_); },
      [this]() -> Result<std::string> {
        auto token = device_token(env_);
        if (!token) return std::move(token).error();
        return token->value_or("null");
      },
      [this]() -> Result<std::string> {
        if (Status s = remember_device(env_, "new-token", "x@y.z"); !s) return std::move(s).error();
        return std::string("saved");
      },
  };
  // In the order of `commands`; both are read with the same index.
  const std::string answers[] = {kGuidId, "null", "saved"};
  for (const std::string& content : contents) {
    for (size_t i = 0; i < std::size(commands); ++i) {
      // A copy left by the round before would otherwise satisfy or break the checks on this
      // round's copy.
      fs::remove(folder() / "device.json.bad");
      spit(file(), content);
      auto answer = commands[i]();
      ASSERT_TRUE(answer.ok()) << i << " on \"" << content << "\": " << answer.error().joined();
      EXPECT_EQ(*answer, answers[i]) << i << " on \"" << content << "\"";
      EXPECT_EQ(current_device(env_)->id, kGuidId);
      // An empty file has nothing worth keeping. One with only blanks is not empty, so its three
      // bytes are kept like other content.
      if (content.empty()) {
        EXPECT_FALSE(fs::exists(folder() / "device.json.bad")) << i;
      } else {
        EXPECT_EQ(slurp(folder() / "device.json.bad"), content) << i;
        EXPECT_TRUE(platform::testing::has_mode(folder() / "device.json.bad", 0600)) << "it may hold the protected token";
      }
      // Signing in afterwards keeps its token.
      ASSERT_TRUE(remember_device(env_, "signed-in", "p@q.r").ok());
      EXPECT_EQ(**device_token(env_), "signed-in") << i << " on \"" << content << "\"";
    }
  }
}

}  // namespace
}  // namespace mirvel::desktop
