#pragma once
// Signing the files of the update tests: with a key pair a test makes for itself, or with the
// build's development key, whose public half the built programs trust.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "core/release_signature.h"

namespace mirvel::testing {

inline ReleaseKeyPair fresh_key_pair() {
  auto pair = make_release_key_pair();
  EXPECT_TRUE(pair.ok());
  return pair.ok() ? *pair : ReleaseKeyPair{};
}

// `program` followed by its signature block as `subject`.
inline std::string signed_program(std::string_view program, const std::string& private_pem,
                                  const ReleaseSubject& subject) {
  auto block = release_signature_block(program, subject, private_pem);
  EXPECT_TRUE(block.ok()) << (block.ok() ? "" : block.error().joined());
  return std::string(program) + (block.ok() ? *block : std::string());
}

// The private key of the build's development key pair; nothing when the build trusts the
// makers' key, whose private half tests never have.
inline std::optional<std::filesystem::path> build_signing_key() {
  const std::filesystem::path key = MIRVEL_TEST_SIGNING_KEY;
  if (key.empty() || !std::filesystem::exists(key)) return std::nullopt;
  return key;
}

}  // namespace mirvel::testing
