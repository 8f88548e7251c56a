/*
 * Downloads a signed update over HTTPS, saves it once its content has been checked, and starts the
 * saved installer or the service's installation. download_update and download_update_part vet the
 * name and call download_update_file, which runs the request with a Transfer as receiver. The
 * Transfer judges the head and hashes, scans and writes the body as it arrives; the verdicts are
 * drawn after the transfer, and the partial file gets its final name last. download_update records
 * the result in a SavedInstaller, and launch_update starts nothing without that record, so both
 * must share one. install_service stands apart from the downloads.
 */
#include "desktop/update_download.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/sha256.h"
#include "core/unicode_text.h"
#include "desktop/download_head.h"
#include "platform/executable_format.h"
#include "platform/https.h"
#include "platform/os_error.h"
#include "platform/path_text.h"
#include "platform/paths.h"

namespace mirvel::desktop {

namespace {

namespace fs = std::filesystem;

const std::string kBadName = "Недопустимое имя файла обновления";
const std::string kNotHttps = "Ссылка на обновление должна быть https";
// A caller that gave no files or no https; never the product, which always has its Env.
const char* const kNoFiles = "download without files";
const char* const kNoHttps = "download without https";
const std::string kNoDigest = "Сервер не назвал контрольную сумму обновления";
// The texts that end in a colon and a space are prefixes; the outermost message of the underlying
// error is added to them.
const std::string kCannotDownload = "Не удалось скачать обновление: ";
const std::string kTooBig(UPDATE_TOO_BIG_TEXT);
const std::string kIncomplete = "Обновление скачалось не полностью: ";
const std::string kNotInstaller = "Скачался не установщик Windows — обновление отменено";
const std::string kDigestMismatch =
    "Файл обновления не совпал с контрольной суммой — он повреждён или подменён";
const std::string kNotSigned = "Файл обновления не подписан Mirvel — обновление отменено";
const std::string kOtherProgram = "Файл обновления подписан Mirvel для другой программы — обновление отменено";
const std::string kOtherVersion = "Файл обновления подписан Mirvel для другой версии — обновление отменено";
const std::string kNowhereToSave = "Некуда сохранить обновление: ";
const std::string kCannotSave = "Не удалось сохранить обновление: ";
const std::string kStopped = "Скачивание обновления прервано: программа завершается";

// Takes exactly 64 hex digits in either case, so an empty digest is refused before any request is
// made. The cast matters because isxdigit is undefined for a negative char.
bool is_digest_text(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The state of one transfer, fed by the HTTP client.
struct Transfer : platform::HttpsReceiver {
  // Starts as the destination's folder and may be replaced by a private temporary folder when the
  // first bytes arrive, so the final path must be built from this field and not from the
  // destination.
  fs::path dir;
  // Borrowed from the DownloadEnv; it must be set before the request starts, since body() uses it
  // unchecked.
  platform::Files* files = nullptr;

  // Fed line by line. Whether it holds a final head later decides if a broken transfer is called
  // incomplete or not downloaded at all.
  DownloadHeadReader head;

  std::optional<std::string> refusal;  // our own reason to abort; wins over the client's error
  // Bytes accepted so far. It never passes UPDATE_FILE_LIMIT, which keeps the subtraction in
  // body() from wrapping.
  std::uint64_t received = 0;
  std::string prefix;  // the first bytes, for the signature
  Sha256 sha;
  // Takes the same bytes as sha; its verdict is asked for once, after the transfer.
  ReleaseSignatureReader release_signature;

  std::optional<platform::PartialFile> file;
  std::optional<Error> create_error;  // reported only after the content checks
  std::optional<Error> write_error;

  // Keeps the first refusal; false once there is one.
  bool take(std::optional<std::string> r) {
    if (r && !refusal) refusal = std::move(r);
    return !refusal;
  }

  // The final head as the client saw it, unless its lines were judged already.
  bool check_final_head(const platform::HttpsHead& final_head) {
    // Runs for each piece of the body and once more after the request, so a response with no body
    // is judged too.
    return take(head.judge(final_head.status, final_head.length));
  }

  // Returning false tells the client to abort; the reason stays in refusal, where
  // download_update_file finds it.
  bool head_line(std::string_view line) override { return take(head.read_line(line)); }

  bool body(const platform::HttpsHead& final_head, std::string_view data) override {
    head.body_started();
    if (!check_final_head(final_head)) return false;
    // Compares with the room that is left. With 10 bytes of room a piece of 10 is taken and one of
    // 11 is refused before any of it is hashed or written.
    if (data.size() > UPDATE_FILE_LIMIT - received) {
      refusal = kTooBig;
      return false;
    }
    received += data.size();
    // A piece may be shorter than the signature: if MZ arrives one byte at a time, the second call
    // adds the missing byte. Once the prefix is full, later pieces leave it alone.
    if (prefix.size() < platform::executable_signature_size()) {
      prefix.append(data.substr(0, platform::executable_signature_size() - prefix.size()));
    }
    // Hashing goes on even when the disk has failed, so the content still gets a full verdict.
    sha.update(data);
    release_signature.update(data);

    // The content goes straight to a private file, so memory stays flat; a file that cannot be
    // made or written is reported only once the content has passed its checks.
    if (!file && !create_error) {
      auto temp = files->ensure_user_temp_dir();
      if (!temp) {
        create_error = std::move(temp).error();
      } else {
        // The person's temporary folder may have had to be a private one of its own.
        if (dir == files->user_temp_dir()) dir = *temp;
        // The partial file is made in the folder where the finished one will stand.
        if (auto f = files->create_partial_file(dir); !f) {
          create_error = std::move(f).error();
        } else {
          file.emplace(std::move(f).value());
        }
      }
    }
    if (file && !write_error) {
      if (Status s = file->write(data); !s) {
        write_error = std::move(s).error();
        file.reset();  // frees the disk at once
      }
    }
    // A disk error does not end the transfer. The rest is still received and checked, so a file
    // with a wrong digest is reported as such and not as a full disk.
    return true;
  }
};

Error message(std::string text) { return Error(std::move(text)); }

}  // namespace

// Joins the code and its reason phrase: 404 gives "404 Not Found", while a code outside the table,
// such as 299, gives "299 <unknown status code>".
std::string status_line_text(long code) {
  static const std::map<long, const char*> kReasons = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto it = kReasons.find(code);
  return std::to_string(code) + " " + (it == kReasons.end() ? "<unknown status code>" : it->second);
}

// Keeps a caller's text from leading out of the folder it is joined to. The length 4 is spelled
// out because the set contains a NUL, at which a plain literal would end. Two dots are refused
// anywhere, so "9.9" passes and "9..9" does not; an empty name passes.
bool breaks_name_rule(std::string_view name) {
  return name.find_first_of(std::string_view("/:\\\0", 4)) != std::string_view::npos ||
         name.find("..") != std::string_view::npos;
}

// Finds which program a file name stands for. The name must end after the program or go on with
// '-' or '.', so "mirvel-setup-9.9.exe" gives mirvel-setup and "mirvel-setups" gives an empty
// view. The longest match wins. The result points at the literals here, so it outlives file_name.
std::string_view release_program_of(std::string_view file_name) {
  std::string_view best;
  for (std::string_view program : {"mirvel-desktop", "mirvel-service", "mirvel-setup"}) {
    if (!file_name.starts_with(program)) continue;
    std::string_view rest = file_name.substr(program.size());
    if ((rest.empty() || rest[0] == '-' || rest[0] == '.') && program.size() > best.size()) best = program;
  }
  return best;
}

// The version goes into the file name as it is, so the caller must have put it through
// breaks_name_rule first.
fs::path installer_path(platform::Files& files, const std::string& version) {
  return files.user_temp_dir() / platform::exe_file_name("mirvel-setup-" + version);
}

// Arguments are checked before the network is touched, and the outcome is then judged in a fixed
// order: our own refusal, the client's error, the content, the signature, and last the disk. The
// first that fails is the one reported. The destination's name is not vetted here; that is left to
// the callers. The path returned may lie in another folder than the one asked for.
Result<fs::path> download_update_file(const std::string& url, const std::string& sha256,
                                      const fs::path& destination, const DownloadEnv& env,
                                      const std::optional<std::string>& version) {
  if (!env.files) return Error(kNoFiles);
  if (!env.https) return Error(kNoHttps);
  if (!url.starts_with("https://")) return message(kNotHttps);
  if (!is_digest_text(sha256)) return message(kNoDigest);

  // Lives for the whole call. A return before commit destroys it together with its partial file,
  // so a refused download leaves nothing behind.
  Transfer t;
  t.dir = destination.parent_path();
  t.files = env.files;

  // Read anew for each download, so a changed proxy setting takes effect on the next one. Without
  // a reader the default settings apply.
  const SavedProxy proxy_settings = env.read_proxy ? env.read_proxy() : SavedProxy{};
  platform::HttpsGet request;
  request.url = url;
  request.proxy = proxy_for_host(proxy_settings, platform::https_url_host(url));
  request.extra_root_pem = env.extra_root_pem;
  request.connect_timeout = env.connect_timeout;
  request.stall_timeout = env.stall_timeout;
  request.stop = env.stop;

  Result<platform::HttpsHead> got = env.https->get(request, t);
  // Looked at before the client's result, because an abort of ours makes the client fail as well,
  // and its error would hide the real reason.
  if (t.refusal) return message(*t.refusal);
  if (!got) {
    // A stop can come before or after the head, so it is told apart first and worded the same in
    // both cases.
    if (got.error().kind() == ErrorKind::cancelled) return message(kStopped);
    return message((t.head.final_head() ? kIncomplete : kCannotDownload) + got.error().outermost());
  }
  // A response without a body was not judged on its way in.
  if (!t.check_final_head(*got)) return message(*t.refusal);

  if (!platform::has_executable_signature(t.prefix)) return message(kNotInstaller);
  // The digest shows that these are the bytes the caller named; the signature check after it ties
  // them to the release key.
  if (!digest_texts_match(t.sha.hex_digest(), sha256)) return message(kDigestMismatch);
  const ReleaseSignatureCheck signature = t.release_signature.finish(env.release_key);
  if (signature.verdict != ReleaseSignatureVerdict::signed_by_key) return message(kNotSigned);
  // A destination without a file name is no place to save at all, which is told below.
  const std::string name = platform::path_text(destination.filename());
  // A valid signature is not enough: under the name mirvel-desktop-part, a file signed as
  // mirvel-setup is refused. A name that stands for no known program gives an empty view, which a
  // signature naming a program does not equal.
  if (!name.empty() && signature.subject.program != release_program_of(name)) return message(kOtherProgram);
  // An installer saved under the version asked for must be that version: the page launches it as
  // the update it announced, and an older signed release would otherwise pass as a newer one.
  if (version && signature.subject.version != *version) return message(kOtherVersion);

  // By now the content has passed, so a disk error is the true reason for the failure.
  if (t.create_error) return message(kNowhereToSave + t.create_error->outermost());
  if (t.write_error) return message(kCannotSave + t.write_error->outermost());
  if (!t.file) return message(kNowhereToSave + platform::os_error_text(2));
  // Closing can still report a failed write, so it comes before commit; a file that did not close
  // cleanly never gets its final name.
  if (Status s = t.file->close(); !s) return message(kCannotSave + s.error().outermost());
  const fs::path saved = t.dir / destination.filename();
  if (Status s = t.file->commit(saved); !s) return message(kNowhereToSave + s.error().outermost());
  return saved;
}

namespace {

// The answer has to be valid UTF-8 even if the path is not. launch_update puts the kept path
// through the same conversion before comparing, so the two must change together.
Result<std::string> answer_path(Result<fs::path> saved) {
  if (!saved) return std::move(saved).error();
  return utf8_lossy(platform::path_text(*saved));
}

}  // namespace

// Borrows env, also inside the proxy reader, so env must outlive the result. The release key,
// extra root, stop token and installer record are not set here and remain for the caller to fill
// in.
DownloadEnv system_download_env(platform::Env& env) {
  DownloadEnv download;
  download.read_proxy = [&env] { return current_proxy_settings(env); };
  download.files = &env.files();
  download.https = &env.https();
  return download;
}

// An unset variable and an unreadable file both give an empty text, which means no extra root.
std::string test_download_root_pem(platform::Files& files, const platform::ProcessEnvironment& environment) {
  const std::string path = environment.value("MIRVEL_TEST_API_CA");
  if (path.empty()) return {};
  auto text = files.read_whole_file(path);
  return text ? *text : std::string();
}

// Replaces the earlier record, so only the installer saved last can be launched.
void SavedInstaller::keep(Facts facts) {
  std::lock_guard lock(mu_);
  facts_ = std::move(facts);
}

// Hands out a copy made under the lock, so a keep() from another thread cannot change the facts
// while a launch is working with them.
std::optional<SavedInstaller::Facts> SavedInstaller::kept() const {
  std::lock_guard lock(mu_);
  return facts_;
}

// The version is vetted first because it becomes part of a file name. files is checked here as
// well as in download_update_file, since installer_path uses it before that call.
Result<std::string> download_update(const std::string& url, const std::string& sha256,
                                    const std::string& version, const DownloadEnv& env) {
  if (breaks_name_rule(version)) return message(kBadName);
  if (!env.files) return Error(kNoFiles);
  Result<fs::path> saved = download_update_file(url, sha256, installer_path(*env.files, version), env, version);
  // Recorded only on success, so a failed download leaves the previous record standing. The path
  // kept is the one really saved, and the copy is taken before saved is moved from below.
  if (saved && env.installer) env.installer->keep({*saved, version, sha256, env.release_key});
  return answer_path(std::move(saved));
}

// Passes no version, so a part signed for any version is accepted as long as the program matches
// its name. Nothing is recorded either, so launch_update will not start a part.
Result<std::string> download_update_part(const std::string& url, const std::string& sha256,
                                         const std::string& name, const DownloadEnv& env) {
  if (breaks_name_rule(name)) return message(kBadName);
  if (!env.files) return Error(kNoFiles);
  return answer_path(download_update_file(url, sha256, env.files->user_temp_dir() / name, env));
}

Status launch_update(platform::Env& env, const SavedInstaller& installer, const std::string& path) {
  return launch_update(env.files(), installer, path,
                       [&env](const platform::ShellExecuteRequest& r) { return env.processes().shell_execute(r); });
}

namespace {

const std::string kGone = "Файл обновления пропал до запуска";
const std::string kNotOurs = "Запустить можно только установщик, который программа сама скачала и проверила";
const std::string kChanged = "Файл обновления изменился после скачивания — обновление отменено";

// Reads the held file to its end and tells whether it is still what was checked.
Status still_as_checked(platform::SourceFile& file, const SavedInstaller::Facts& facts) {
  // One pass feeds both checks, so digest and signature are judged on the same bytes.
  Sha256 sha;
  ReleaseSignatureReader signature;
  std::string buf(1 << 16, '\0');
  std::uint64_t total = 0;
  for (;;) {
    Result<size_t> n = file.read(buf.data(), buf.size());
    // A read error counts as a change: a file that cannot be read to its end cannot be confirmed.
    if (!n) return message(kChanged);
    if (*n == 0) break;
    total += *n;
    // The checked file was within the limit, so a longer one has changed, and there is no point in
    // reading on.
    if (total > UPDATE_FILE_LIMIT) return message(kChanged);
    const std::string_view chunk(buf.data(), *n);
    sha.update(chunk);
    signature.update(chunk);
  }
  if (!digest_texts_match(sha.hex_digest(), facts.sha256)) return message(kChanged);
  // Uses the key and version recorded at download time, so the answer does not depend on settings
  // changed since.
  const ReleaseSignatureCheck check = signature.finish(facts.release_key);
  if (check.verdict != ReleaseSignatureVerdict::signed_by_key ||
      check.subject != ReleaseSubject{"mirvel-setup", facts.version}) {
    return message(kChanged);
  }
  return ok_status();
}

}  // namespace

Status launch_update(platform::Files& files, const SavedInstaller& installer, const std::string& path,
                     const platform::ShellLauncher& launch) {
  const std::optional<SavedInstaller::Facts> kept = installer.kept();
  // The page hands back the text download_update answered; another text names another file, or
  // the same one by another road (a link), and either is refused alike.
  if (!kept || path != utf8_lossy(platform::path_text(kept->path))) return message(kNotOurs);
  // Opened before the check and held until the launch has returned, so the file is not let go
  // between being checked and being started. A missing file gets its own message; other failures
  // to open count as a change.
  Result<platform::SourceFile> held = files.open_source_file(kept->path);
  if (!held) return message(held.error().kind() == ErrorKind::not_found ? kGone : kChanged);
  if (Status same = still_as_checked(*held, *kept); !same) return same;
  std::intptr_t r = launch({"open", kept->path, "/UPDATE", platform::ShowWindow::Normal});
  // The shell reports success as a value above 32 and an error as 32 or less. Success means that
  // the installer was started, not that it has finished.
  if (r > 32) return ok_status();
  if (r == platform::kShellAccessDenied) {
    return message("Нужно разрешение Windows: без него обновление не установится");
  }
  return message("Не удалось запустить установщик (код " + std::to_string(r) + ")");
}

Status install_service(platform::Env& env) {
  return install_service(
      env.files(), [&env](const platform::ShellExecuteRequest& r) { return env.processes().shell_execute(r); },
      [&env] { return env.paths().current_exe(); });
}

// Expects the service's program beside the running one and starts it with the word install.
Status install_service(platform::Files& files, const platform::ShellLauncher& launch,
                       const std::function<Result<fs::path>()>& current_exe) {
  Result<fs::path> exe = current_exe();
  // Takes the last link of the error's chain, where the downloads above take the outermost
  // message.
  if (!exe) return message(exe.error().chain().back());
  fs::path service = exe->parent_path() / platform::exe_file_name("mirvel-service");
  // Checked ahead of the launch so that a missing file brings the advice to reinstall and not a
  // bare shell code.
  if (!platform::path_exists(files, service)) {
    return message("Файл службы не найден рядом с приложением. Переустановите Mirvel.");
  }
  // The runas verb asks Windows for administrator rights, so a person may decline; that comes back
  // as access denied and gets its own text. As above, a value above 32 says only that the command
  // was started.
  std::intptr_t r = launch({"runas", service, "install", platform::ShowWindow::Hidden});
  if (r > 32) return ok_status();
  if (r == platform::kShellAccessDenied) {
    return message("Нужно разрешение Windows: без него служба не установится");
  }
  return message("Не удалось запустить установку службы (код " + std::to_string(r) + ")");
}

}  // namespace mirvel::desktop
