#pragma once
// Paths that fail by a FaultPlan, in front of other ones. Facility "paths", no subject. Only the
// calls that answer a Result can fail: user_data_dir (and with it user_side_dir), answering the
// fault's message or, by default, "нет переменной APPDATA" as for a person without a folder of
// their own; current_exe (and with it install_dir), answering the fault's message or the system
// error numbered by its status (ENOENT when it has none) under "не удалось узнать путь
// программы". The other paths only name folders and always go through. Thread-safe.

#include <cerrno>

#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/testing/fault_gate.h"

namespace mirvel::platform::testing {

inline constexpr char kPathsFacility[] = "paths";

class FaultyPaths : public Paths {
public:
  FaultyPaths(const Paths& target, FaultPlan& plan) : target_(target), gate_(plan, kPathsFacility) {}

  std::filesystem::path machine_path(std::string_view absolute) const override {
    return target_.machine_path(absolute);
  }
  std::filesystem::path machine_data_dir() const override { return target_.machine_data_dir(); }
  std::filesystem::path run_dir() const override { return target_.run_dir(); }
  std::filesystem::path temp_dir() const override { return target_.temp_dir(); }
  Result<std::filesystem::path> user_data_dir() const override {
    return gate_.pass_or("user_data_dir", {}, &no_user_folder, [&] { return target_.user_data_dir(); });
  }
  std::filesystem::path service_pipe_path() const override { return target_.service_pipe_path(); }
  Result<std::filesystem::path> current_exe() const override {
    return gate_.pass_or("current_exe", {}, &unknown_program, [&] { return target_.current_exe(); });
  }

private:
  static Error no_user_folder(const Fault& f) { return f.error_or("нет переменной APPDATA"); }
  static Error unknown_program(const Fault& f) {
    if (!f.message.empty()) return Error(f.message);
    return os_error(static_cast<int>(f.status_or(ENOENT))).context("не удалось узнать путь программы");
  }

  const Paths& target_;
  FaultGate gate_;
};

}  // namespace mirvel::platform::testing
