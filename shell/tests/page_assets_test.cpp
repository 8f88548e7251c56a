// Request resolution, content types, the completed policy and the stored streams, on the
// fixture page's table.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/sha256.h"
#include "core/subscription.h"
#include "shell/page_assets.h"
#include "platform/testing/read_file.h"

namespace mirvel::shell::testing {
// The table comes by const reference and is shared by the tests, so one that needs an altered
// entry copies it first. The expected keys, bytes and hashes below all follow the fixture page's
// files, so a change to that page can change them.
const PageAssetTable& fixture_page_assets();
}

namespace mirvel::shell {
namespace {

// Reads from the source tree instead of the table, so a comparison with served bytes has an
// independent side. `rel` takes no leading "/", since the prefix already ends in one.
std::string fixture_file(const std::string& rel) {
  return platform::testing::read_file(std::string(MIRVEL_SOURCE_DIR) + "/shell/tests/fixture-page/" + rel);
}

// Worked out apart from the table's generator: the digest's hex read back into bytes.
std::string hash_source(const std::string& bytes) {
  const std::string hex = sha256_hex(bytes);
  std::string digest;
  // Two hex digits make one byte, "ff" giving 0xFF; the 64 digits of a SHA-256 become 32 bytes.
  // Encoding the hex text itself would give a different, longer source.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) digest.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return "'sha256-" + encode_base64(digest) + "'";
}

// Has no script-src, so completing it with hashes has to append that directive at the end.
constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' ipc: "
    "http://ipc.localhost";

TEST(PageAssets, RequestPathsResolveToTheirEntries) {
  const auto& table = testing::fixture_page_assets();
  struct Case { std::string_view path, key; };
  // Three outcomes are mixed here: spellings that normalise to an existing key, "/index", which
  // finds its .html entry, and paths matching nothing, which fall back to the start page instead
  // of failing.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/app.js/", "/assets/app.js"},
      {"%2Fassets%2Fapp.js", "/assets/app.js"},
      {"/assets%2fapp.js", "/assets/app.js"},
      {"\\assets\\app.js", "/assets/app.js"},
      {"/./assets//./app.js", "/assets/app.js"},
      {"/assets/picture.png", "/assets/picture.png"},
      {"/assets/style.css", "/assets/style.css"},
      {"/assets/missing.js", "/index.html"},
      {"/assets/", "/index.html"},
      {"/assets/../index.html", "/index.html"},  // ".." is only a part of a key that is not there
      {"/%FF", "/index.html"},
      {"/%zz", "/index.html"},
  };
  for (const Case& c : cases) {
    const PageAsset* a = resolve_page_asset(table, c.path);
    ASSERT_NE(a, nullptr) << c.path;
    EXPECT_EQ(a->key, c.key) << c.path;
  }
}

TEST(PageAssets, KeysKeepDotDotAndMarkInvalidUtf8) {
  EXPECT_EQ(page_key("/a/../b"), "/a/../b");
  // The escapes decode to "/" and "\", the backslash then counts as a separator, and the ".."
  // stays an ordinary part.
  EXPECT_EQ(page_key("/a%2F..%5Cb/"), "/a/../b");
  // The escape decodes to the lone byte 0xFF, which is not valid UTF-8, so U+FFFD takes its place,
  // three bytes when encoded.
  EXPECT_EQ(page_key("/%FF"), "/\xEF\xBF\xBD");
  EXPECT_EQ(page_key("//x//"), "/x");  // one trailing "/" removed, then empty parts dropped
}

TEST(PageAssets, AnswersCarryTheirBytesTypeAndPolicy) {
  const auto& table = testing::fixture_page_assets();
  struct Case { std::string_view path, file, type; bool html; };
  const Case cases[] = {
      {"/", "index.html", "text/html; charset=utf-8", true},
      {"/assets/app.js", "assets/app.js", "text/javascript", false},
      {"/assets/style.css", "assets/style.css", "text/css", false},
      // random bytes: the stream stores them in uncompressed meta-blocks
      {"/assets/picture.png", "assets/picture.png", "image/png", false},
      {"/assets/missing.js", "index.html", "text/html; charset=utf-8", true},
  };
  for (const Case& c : cases) {
    auto r = answer_page_request(table, kPolicy, c.path);
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r->bytes, fixture_file(std::string(c.file))) << c.path;
    EXPECT_EQ(r->content_type, c.type) << c.path;
    // The policy goes with HTML answers only. The missing script gets one too, because what counts
    // is the entry served, not the extension asked for.
    EXPECT_EQ(r->content_security_policy.has_value(), c.html) << c.path;
  }
  const PageAsset* png = resolve_page_asset(table, "/assets/picture.png");
  // Storing without compression still adds framing, so the stream is longer than the picture; this
  // shows the fixture really exercises that case.
  EXPECT_GT(png->stored.size(), png->served_size);
}

TEST(PageAssets, ThePolicyHeaderOfTheStartPage) {
  const auto& table = testing::fixture_page_assets();
  ASSERT_EQ(table.script_hashes.size(), 1u);
  EXPECT_EQ(table.script_hashes[0], hash_source(fixture_file("assets/app.js")));
  // 8 characters for the opening quote and "sha256-", 44 for the base64 of 32 bytes with padding,
  // 1 for the closing quote.
  EXPECT_EQ(table.script_hashes[0].size(), 53u);
  auto r = answer_page_request(table, kPolicy, "/index.html");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->content_security_policy,
            std::string(kPolicy) + "; script-src 'self' " + hash_source(fixture_file("assets/app.js")));
}

TEST(PageAssets, PolicyCompletion) {
  const std::string_view six[] = {"'sha256-a'", "'sha256-b'", "'sha256-c'", "'sha256-d'", "'sha256-e'", "'sha256-f'"};
  struct Case { std::string_view policy; std::span<const std::string_view> hashes; std::string_view want; };
  // Without hashes the policy stays as it was. In the third case the empty directives vanish,
  // script-src keeps its place, 'self' goes in front and the hash at the end; in the fourth,
  // 'self' is already there and isn't repeated.
  const Case cases[] = {
      {kPolicy, {},
       "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' ipc: "
       "http://ipc.localhost"},
      {kPolicy, six,
       "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' ipc: "
       "http://ipc.localhost; script-src 'self' 'sha256-a' 'sha256-b' 'sha256-c' 'sha256-d' 'sha256-e' 'sha256-f'"},
      {"script-src https://x ; ;default-src 'self'", {six, 1},
       "script-src 'self' https://x 'sha256-a'; default-src 'self'"},
      {"script-src 'self' 'unsafe-eval'", {six, 2}, "script-src 'self' 'unsafe-eval' 'sha256-a' 'sha256-b'"},
  };
  for (const Case& c : cases) EXPECT_EQ(complete_policy(c.policy, c.hashes), c.want) << c.policy;
}

TEST(PageAssets, ADamagedStreamIsAnError) {
  const uint8_t junk[] = {1, 2, 3, 4};
  PageAsset bad{"/x.js", junk, 10};
  EXPECT_FALSE(decompress_asset(bad).ok());
  const auto& table = testing::fixture_page_assets();
  PageAsset wrong_size = *resolve_page_asset(table, "/assets/app.js");
  // The stream itself is intact here: being one byte longer than the declared size is enough to
  // fail.
  wrong_size.served_size -= 1;
  EXPECT_FALSE(decompress_asset(wrong_size).ok());
}

}  // namespace
}  // namespace mirvel::shell
