#pragma once
// A fresh, empty folder under the temporary folder, removed with the object. ScratchRoot is the
// one to take when a program's paths must point into the folder.

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace mirvel::platform::testing {

class ScratchDir {
public:
  ScratchDir()
      : path_(std::filesystem::temp_directory_path() /
              ("mirvel-test-" + std::to_string(std::random_device{}()) + "-" +
               std::to_string(std::random_device{}()))) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

}  // namespace mirvel::platform::testing
