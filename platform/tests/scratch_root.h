#pragma once
// A throw-away root for one test: MIRVEL_ROOT, XDG_CONFIG_HOME, HOME and TMPDIR all point into
// a fresh folder that is removed afterwards.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace mirvel::platform {

class ScratchRoot {
public:
  ScratchRoot() {
    char tmpl[] = "/tmp/mvt-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (const char* sub : {"root", "cfg", "home", "tmp"}) std::filesystem::create_directories(dir_ / sub);
    ::setenv("MIRVEL_ROOT", (dir_ / "root").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  ~ScratchRoot() {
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
};

}  // namespace mirvel::platform
