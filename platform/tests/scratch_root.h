#pragma once
// A throw-away root for one test: MIRVEL_ROOT, XDG_CONFIG_HOME, HOME and TMPDIR all point into
// a fresh folder that is removed afterwards, and the variables get their old values back.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirvel::platform {

class ScratchRoot {
public:
  ScratchRoot() {
    char tmpl[] = "/tmp/mvt-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (const char* sub : {"root", "cfg", "home", "tmp"}) std::filesystem::create_directories(dir_ / sub);
    for (const char* name : {"MIRVEL_ROOT", "XDG_CONFIG_HOME", "HOME", "TMPDIR"}) {
      const char* v = ::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("MIRVEL_ROOT", (dir_ / "root").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  ~ScratchRoot() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path root() const { return dir_ / "root"; }
  std::filesystem::path config() const { return dir_ / "cfg"; }

private:
  std::filesystem::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace mirvel::platform
