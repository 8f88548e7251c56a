#pragma once
// The Linux backend's facilities, for env_linux.cpp, which puts them together.

#include <memory>

#include "platform/data_protection.h"
#include "platform/registry.h"

namespace mirvel::platform::linux_backend {

std::unique_ptr<Registry> make_registry();
std::unique_ptr<DataProtection> make_data_protection();

}  // namespace mirvel::platform::linux_backend
