/*
 * An empty body, since whoever deletes the root deletes the registry with it.
 */
#include "platform/testing/relocated_registry.h"

namespace mirvel::platform::testing {

void remove_relocated_registry(const Paths&) {}

}  // namespace mirvel::platform::testing
