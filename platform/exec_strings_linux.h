#pragma once
// The argument and environment vectors that execve and posix_spawn take, built before a child
// starts so that nothing is allocated between fork and exec.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace mirvel::platform {

// Owns copies of its texts and a null-ended array of pointers into them. Neither copied nor
// moved, so the pointers stay valid as long as it lives.
class ExecStrings {
public:
  explicit ExecStrings(std::vector<std::string> texts) : texts_(std::move(texts)) {
    pointers_.reserve(texts_.size() + 1);
    for (auto& t : texts_) pointers_.push_back(t.data());
    pointers_.push_back(nullptr);
  }
  // argv for `program` run with `args`: argv[0] is the program path.
  static std::vector<std::string> argv_of(const std::filesystem::path& program,
                                          const std::vector<std::string>& args) {
    std::vector<std::string> texts;
    texts.reserve(args.size() + 1);
    texts.push_back(program.string());
    texts.insert(texts.end(), args.begin(), args.end());
    return texts;
  }
  ExecStrings(const ExecStrings&) = delete;
  ExecStrings& operator=(const ExecStrings&) = delete;

  char* const* get() const { return pointers_.data(); }
  const char* front() const { return pointers_.front(); }

private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

}  // namespace mirvel::platform
