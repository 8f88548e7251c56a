#pragma once
// The Linux backend's facilities, for env_linux.cpp, which puts them together.

#include <memory>

#include "platform/registry.h"

namespace mirvel::platform::linux_backend {

std::unique_ptr<Registry> make_registry();

}  // namespace mirvel::platform::linux_backend
