#pragma once

#include <memory>
#include <string>

namespace mirvel::testing {

// Another client on an X display, doing what a person does around the program's window: it moves
// the pointer over the middle of the screen (where the centred window is) and takes the keyboard
// focus with a window of its own, as a click elsewhere does.
class OtherXClient {
public:
  explicit OtherXClient(const std::string& display);
  ~OtherXClient();
  OtherXClient(const OtherXClient&) = delete;
  OtherXClient& operator=(const OtherXClient&) = delete;
  bool ok() const;
  // A few pixels to and fro on each call, so each one is a movement.
  void move_pointer();
  void take_focus();

private:
  struct Connection;
  std::unique_ptr<Connection> c_;
};

}  // namespace mirvel::testing
