#pragma once
// Update downloads and launches behind the commands download_update, download_update_part,
// launch_update and install_service. A download is checked whole (https, digest text, status,
// size, executable signature, SHA-256, the makers' release signature) before the file appears under its name in the person's
// own temporary folder; on any refusal nothing is left there and an older file stays as it was.
// Nothing is kept between calls; downloads may run on several threads at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

#include "core/release_signature.h"
#include "core/result.h"
#include "core/update_file_limit.h"
#include "desktop/system_proxy.h"
#include "platform/files.h"
#include "platform/https.h"
#include "platform/shell_execute.h"

namespace mirvel::desktop {

// A download that receives no byte for this long (waiting for the answer, or in the middle of
// the body) ends with an error; a slow but moving one goes on. The connect (TCP, a proxy's
// tunnel and the TLS handshake) has a bound of its own.
inline constexpr std::chrono::seconds DOWNLOAD_STALL_TIMEOUT{30};
inline constexpr std::chrono::seconds DOWNLOAD_CONNECT_TIMEOUT{30};

// The installer the last download_update saved and checked, as it was checked: the one file
// launch_update will start. The desktop keeps it, not the page, so a script in the page cannot
// name another program to run. Thread-safe.
class SavedInstaller {
public:
  struct Facts {
    std::filesystem::path path;
    std::string version;
    std::string sha256;       // as the server named it, any case
    std::string release_key;  // the key the download was checked with
  };
  void keep(Facts facts);
  std::optional<Facts> kept() const;

private:
  mutable std::mutex mu_;
  std::optional<Facts> facts_;
};

// What a download takes from outside. The product's is system_download_env.
struct DownloadEnv {
  // The system proxy, read when the client is made; none means a direct connection.
  std::function<SavedProxy()> read_proxy;
  // One more trusted root certificate (PEM), beside the system's; set by tests only.
  std::string extra_root_pem;
  // Whole seconds, at least 1; tests shorten the stall and leave the connect (TCP and TLS) at
  // its own bound.
  std::chrono::seconds stall_timeout = DOWNLOAD_STALL_TIMEOUT;
  std::chrono::seconds connect_timeout = DOWNLOAD_CONNECT_TIMEOUT;
  // A stop requested here (the program is ending) ends the transfer within about a second.
  std::stop_token stop;
  // The key whose release signature every downloaded file must carry; tests name their own.
  std::string release_key = std::string(release_public_key());
  // Where the file is saved: an Env's files, and their person's temporary folder. Must be set;
  // a download without it saves nothing.
  platform::Files* files = nullptr;
  // What the file is fetched with: an Env's https. Must be set; a download without it fetches
  // nothing.
  platform::Https* https = nullptr;
  // Where download_update keeps the installer it saved; none keeps nothing.
  SavedInstaller* installer = nullptr;
};

// Downloads with `env`'s https, through the proxy of the Internet Settings in `env`'s registry,
// into `env`'s files.
// `env` must outlive the downloads.
DownloadEnv system_download_env(platform::Env& env);

// The PEM text of the throw-away root named by MIRVEL_TEST_API_CA in `environment` (the one read
// at the program's entry), read through `files`: the root a test build's downloads trust beside
// the system's, so a test can serve them from its local stand-in of the download host. An unset
// variable or an unreadable file: "". Only test builds ask (the product never trusts a root the
// environment names).
std::string test_download_root_pem(platform::Files& files, const platform::ProcessEnvironment& environment);

// "404 Not Found": the code and its standard reason phrase, "<unknown status code>" for a code
// without one.
std::string status_line_text(long code);

// True for a name or version holding "/", ":", "\", a NUL character or "..". An empty text passes.
bool breaks_name_rule(std::string_view name);

// The program a downloaded file must be signed as, by its file name: "mirvel-desktop" for
// "mirvel-desktop-0.2.0.exe", "mirvel-service" likewise, "mirvel-setup" for the installer; ""
// (no program: every file is refused) for a name that begins with none of them.
std::string_view release_program_of(std::string_view file_name);

// The person's temporary folder of `files` joined with the installer's file name for `version`.
std::filesystem::path installer_path(platform::Files& files, const std::string& version);

// The guarded download into `destination`, which must lie in the person's temporary folder and
// be signed as the program its name tells (release_program_of) and, when `version` is given, as
// that version. Blocks until the transfer ends,
// stalls for `env.stall_timeout` or is stopped. Gives the path saved, or the person's message:
// the destination, or the same name in the private folder that stands in for a temporary folder
// another user holds (ensure_user_temp_dir).
Result<std::filesystem::path> download_update_file(const std::string& url, const std::string& sha256,
                                                   const std::filesystem::path& destination,
                                                   const DownloadEnv& env,
                                                   const std::optional<std::string>& version = std::nullopt);

// The commands' bodies; each answers the saved file's path as text.
Result<std::string> download_update(const std::string& url, const std::string& sha256,
                                    const std::string& version, const DownloadEnv& env);
Result<std::string> download_update_part(const std::string& url, const std::string& sha256,
                                         const std::string& name, const DownloadEnv& env);

// Starts the installer at `path` with "/UPDATE" and does not wait for it, but only when `path`
// is the one `installer` keeps and the file there is still the one checked: a regular file (no
// link), of the digest, signed by the key as the installer of the version it was saved as. The
// file is held open meanwhile (on Windows against writes, renames and deletion), so the check
// stands for what starts. Anything else starts nothing. The second form starts it through
// `launch`.
Status launch_update(platform::Env& env, const SavedInstaller& installer, const std::string& path);
Status launch_update(platform::Files& files, const SavedInstaller& installer, const std::string& path,
                     const platform::ShellLauncher& launch);

// Starts the service executable beside the running program, elevated, with "install", and does
// not learn how the installation went. The second form takes the running program's path from
// `current_exe` and starts through `launch`.
Status install_service(platform::Env& env);
Status install_service(platform::Files& files, const platform::ShellLauncher& launch,
                       const std::function<Result<std::filesystem::path>()>& current_exe);

}  // namespace mirvel::desktop
