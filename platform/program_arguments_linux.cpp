/*
 * Copies the argc strings as they are, with no conversion.
 */
#include "platform/program_arguments.h"

namespace mirvel::platform {

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace mirvel::platform
