/*
 * Drains a pipe in chunks of up to 4096 bytes until a read fails or gives none.
 */
#include "platform/testing/pipe_text.h"

namespace mirvel::platform::testing {

std::string read_to_end(PipeReadEnd& in) {
  std::string out;
  char buffer[4096];
  for (Result<size_t> n = in.read(buffer); n && *n > 0; n = in.read(buffer)) out.append(buffer, *n);
  return out;
}

}  // namespace mirvel::platform::testing
