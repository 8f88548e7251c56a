// mirvel-sign: the makers' release signature on built executables.
//
//   mirvel-sign sign --program NAME --version V PRIVATE.pem FILE...
//                                          appends the signature block for that program and
//                                          version (replacing one already there)
//   mirvel-sign verify PUBLIC_HEX FILE...  exit 0 when every file carries the key's signature;
//                                          prints the program and version each one names
//   mirvel-sign keygen PRIVATE.pem         writes a new private key (owner-only), prints its public key
//   mirvel-sign public-key PRIVATE.pem     prints the public key as 64 hex digits

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/ed25519.h"
#include "core/release_signature.h"
#include "core/sha256.h"

namespace fs = std::filesystem;
using namespace mirvel;

namespace {

bool read_file(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return static_cast<bool>(in) || in.eof();
}

int fail(const std::string& text) {
  std::cerr << "mirvel-sign: " << text << "\n";
  return 1;
}

int usage() {
  std::cerr << "usage: mirvel-sign sign --program NAME --version V PRIVATE.pem FILE... | "
               "verify PUBLIC_HEX FILE... | keygen PRIVATE.pem | public-key PRIVATE.pem\n";
  return 2;
}

int sign(const ReleaseSubject& subject, const std::string& key_path, const std::vector<std::string>& files) {
  if (!is_release_subject_text(subject.program)) return fail("--program must be 1 to 64 printable characters without a blank");
  if (!is_release_subject_text(subject.version)) return fail("--version must be 1 to 64 printable characters without a blank");
  std::string pem;
  if (!read_file(key_path, pem)) return fail("cannot read " + key_path);
  for (const auto& f : files) {
    std::string bytes;
    if (!read_file(f, bytes)) return fail("cannot read " + f);
    std::string_view program = without_release_signature(bytes);
    auto block = release_signature_block(program, subject, pem);
    if (!block) return fail(key_path + ": " + block.error().joined());
    // Written beside and renamed over, keeping the file's mode, so the file is whole at all times.
    fs::path tmp = f + ".signing";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(program.data(), static_cast<std::streamsize>(program.size()));
      out.write(block->data(), static_cast<std::streamsize>(block->size()));
      if (!out.flush()) return fail("cannot write " + tmp.string());
    }
    std::error_code ec;
    fs::permissions(tmp, fs::status(f).permissions(), ec);
    fs::rename(tmp, f, ec);
    if (ec) return fail("cannot replace " + f + ": " + ec.message());
  }
  return 0;
}

int verify(const std::string& hex, const std::vector<std::string>& files) {
  auto key = bytes_from_hex(hex);
  if (!key || key->size() != RELEASE_PUBLIC_KEY_SIZE) return fail("the public key must be 64 hex digits");
  // Under a key of small order, or one not written in its one canonical form, blocks could be
  // forged without the private key: such a key confirms nothing.
  if (!ed25519_public_key_sound(*key)) return fail("the public key is not a sound Ed25519 key");
  int code = 0;
  for (const auto& f : files) {
    std::string bytes;
    if (!read_file(f, bytes)) return fail("cannot read " + f);
    const ReleaseSignatureCheck check = check_release_signature(bytes, *key);
    switch (check.verdict) {
      case ReleaseSignatureVerdict::signed_by_key:
        std::cout << f << ": signed as " << check.subject.program << " " << check.subject.version << "\n";
        break;
      case ReleaseSignatureVerdict::no_signature: std::cout << f << ": not signed\n"; code = 1; break;
      case ReleaseSignatureVerdict::not_by_key: std::cout << f << ": not signed by this key\n"; code = 1; break;
    }
  }
  return code;
}

int keygen(const std::string& key_path) {
  if (fs::exists(key_path)) return fail(key_path + " exists already");
  auto pair = make_release_key_pair();
  if (!pair) return fail(pair.error().joined());
  {
    std::ofstream out(key_path, std::ios::binary);
    if (!out) return fail("cannot write " + key_path);
  }
  fs::permissions(key_path, fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream out(key_path, std::ios::binary | std::ios::trunc);
  out << pair->private_pem;
  if (!out.flush()) return fail("cannot write " + key_path);
  std::cout << digest_hex(pair->public_key) << "\n";
  return 0;
}

int public_key(const std::string& key_path) {
  std::string pem;
  if (!read_file(key_path, pem)) return fail("cannot read " + key_path);
  auto pub = release_public_key_of(pem);
  if (!pub) return fail(key_path + ": " + pub.error().joined());
  std::cout << digest_hex(*pub) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "sign") {
    // sign --program NAME --version V, in either order, before the key.
    ReleaseSubject subject;
    bool named = false, versioned = false;
    size_t at = 1;
    while (at + 1 < args.size() && (args[at] == "--program" || args[at] == "--version")) {
      (args[at] == "--program" ? subject.program : subject.version) = args[at + 1];
      (args[at] == "--program" ? named : versioned) = true;
      at += 2;
    }
    if (!named || !versioned || args.size() < at + 2) return usage();
    return sign(subject, args[at], std::vector<std::string>(args.begin() + static_cast<long>(at) + 1, args.end()));
  }
  if (args.size() < 2) return usage();
  const std::string verb = args[0];
  std::vector<std::string> files(args.begin() + 2, args.end());
  if (verb == "verify" && !files.empty()) return verify(args[1], files);
  if (verb == "keygen" && args.size() == 2) return keygen(args[1]);
  if (verb == "public-key" && args.size() == 2) return public_key(args[1]);
  return usage();
}
