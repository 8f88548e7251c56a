#pragma once
// Whether the tests run on wine rather than on Windows itself, for the few answers in which wine
// differs from Windows (README: what wine cannot show). False on Linux.

namespace mirvel::platform::testing {

bool runs_under_wine();

}  // namespace mirvel::platform::testing
