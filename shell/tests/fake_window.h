#pragma once
// A window without a web view for the shell's tests: its label, and the scripts it was asked to
// run.

#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace mirvel::shell::testing {

class FakeWindow final : public Window {
public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  Result<Size> outer_size() const override { return Size{}; }
  Result<Size> inner_size() const override { return Size{}; }
  Status set_size(Size) override { return ok_status(); }
  Status show() override { return ok_status(); }
  Status unminimize() override { return ok_status(); }
  Status set_focus() override { return ok_status(); }
  Status hide() override { return ok_status(); }
  Status load(std::string_view) override { return ok_status(); }
  Status run_script(std::string_view script) override {
    scripts.emplace_back(script);
    return ok_status();
  }
  std::vector<std::string> scripts;

private:
  std::string label_;
};

}  // namespace mirvel::shell::testing
