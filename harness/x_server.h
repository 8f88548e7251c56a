#pragma once
// A private X server for the window tests: Xvfb on a free display, chosen by the server itself
// through -displayfd, or on one of the numbers MIRVEL_TEST_X_DISPLAYS leaves to the tests.

#include <optional>
#include <string>

#include "platform/process.h"

namespace mirvel::testing {

class XServer {
public:
  // `screen`: Xvfb's geometry and depth, as in "1280x1024x24".
  explicit XServer(const std::string& screen = "1280x1024x24");
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  // Writes a PNG of the whole screen to build/screenshots/<name>.png when ImageMagick is there.
  void screenshot(const std::string& name) const;

private:
  std::optional<platform::ChildProcess> server_;
  // Held open: the server's output is this pipe, and a write to a closed one would end it.
  std::optional<platform::PipeReadEnd> output_;
  std::string display_;
};

}  // namespace mirvel::testing
