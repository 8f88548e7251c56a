#pragma once
// A test's client of the service's pipe that waits as a real one does: each instance serves a
// single client at a time, and a server under load may not have asked for its next one yet.

#include <chrono>
#include <filesystem>

#include "platform/pipes.h"
#include "platform/testing/eventually.h"

namespace mirvel::platform::testing {

// Dials until the server is no longer busy with another client; the last dial.
inline PipeDial dial_when_free(Pipes& pipes, const std::filesystem::path& path,
                               std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  PipeDial d;
  eventually([&] {
    d = pipes.dial(path);
    return d.outcome != PipeDialOutcome::busy;
  }, limit);
  return d;
}

// Dials until it connects, through a server that is still starting as well as a busy one; the
// last dial.
inline PipeDial dial_when_up(Pipes& pipes, const std::filesystem::path& path,
                             std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  PipeDial d;
  eventually([&] {
    d = pipes.dial(path);
    return d.outcome == PipeDialOutcome::connected;
  }, limit);
  return d;
}

}  // namespace mirvel::platform::testing
