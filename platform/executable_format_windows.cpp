#include "platform/executable_format.h"

namespace mirvel::platform {
namespace {

// Every Windows program (PE) begins with the DOS header's "MZ".
constexpr std::string_view kDosMagic{"MZ"};

}  // namespace

size_t executable_signature_size() { return kDosMagic.size(); }

bool has_executable_signature(std::string_view content) { return content.substr(0, kDosMagic.size()) == kDosMagic; }

}  // namespace mirvel::platform
