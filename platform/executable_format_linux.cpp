#include "platform/executable_format.h"

namespace mirvel::platform {
namespace {

// Programs here are ELF files.
constexpr std::string_view kElfMagic{"\x7f" "ELF", 4};

}  // namespace

size_t executable_signature_size() { return kElfMagic.size(); }

bool has_executable_signature(std::string_view content) { return content.substr(0, kElfMagic.size()) == kElfMagic; }

}  // namespace mirvel::platform
