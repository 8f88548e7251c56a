/*
 * Creates the scratch folder under the system's temporary path and sets the Windows variables to
 * paths inside it, converted to UTF-8.
 */
#include <windows.h>

#include <random>
#include <stdexcept>
#include <string>

#include "platform/testing/scratch_root.h"

namespace mirvel::platform {

namespace {

std::string utf8_of(const std::filesystem::path& p) {
  const std::wstring& w = p.native();
  // This first call only measures: w.size() leaves out the terminator, so n is the exact byte
  // count, 2 for a lone "é".
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

// No mkdtemp here: a random name, made with CreateDirectoryW, which fails rather than share a
// folder that is already there.
std::filesystem::path ScratchRoot::make_folder() {
  wchar_t temp[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
  // Zero means the call failed, and a count beyond what the buffer holds means temp was not
  // filled.
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("no temporary folder");
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path dir = std::filesystem::path(temp) / ("mvt-" + std::to_string(random() % 1'000'000'000));
    if (::CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    // Only a name already taken is worth another draw; any other error ends the loop and reaches
    // the throw.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("no scratch folder");
}

void ScratchRoot::set_variables() {
  environment_.set("MIRVEL_ROOT", utf8_of(root()))
      .set("APPDATA", utf8_of(config()))
      .set("USERPROFILE", utf8_of(home()))
      .set("TMP", utf8_of(temp()))
      .set("TEMP", utf8_of(temp()));
}

}  // namespace mirvel::platform
