#include "desktop/update_download.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/ascii_text.h"
#include "core/sha256.h"
#include "core/unicode_text.h"
#include "desktop/download_head.h"
#include "platform/executable_format.h"
#include "platform/os_error.h"
#include "platform/path_text.h"
#include "platform/paths.h"
#include "platform/private_temp.h"

namespace mirvel::desktop {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

const std::string kBadName = "Недопустимое имя файла обновления";
const std::string kNotHttps = "Ссылка на обновление должна быть https";
// A caller that gave no files; never the product, which always has its Env.
const char* const kNoFiles = "download without files";
const std::string kNoDigest = "Сервер не назвал контрольную сумму обновления";
const std::string kCannotDownload = "Не удалось скачать обновление: ";
const std::string kTooBig(UPDATE_TOO_BIG_TEXT);
const std::string kIncomplete = "Обновление скачалось не полностью: ";
const std::string kNotInstaller = "Скачался не установщик Windows — обновление отменено";
const std::string kDigestMismatch =
    "Файл обновления не совпал с контрольной суммой — он повреждён или подменён";
const std::string kNotSigned = "Файл обновления не подписан Mirvel — обновление отменено";
const std::string kOtherProgram = "Файл обновления подписан Mirvel для другой программы — обновление отменено";
const std::string kNowhereToSave = "Некуда сохранить обновление: ";
const std::string kCannotSave = "Не удалось сохранить обновление: ";
const std::string kStopped = "Скачивание обновления прервано: программа завершается";

bool is_digest_text(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "*" matches any run of characters; letter case is ignored.
bool glob_matches(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && ascii_lower(pattern[p]) == ascii_lower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The host part of a URL, "" when curl cannot read it.
std::string url_host(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string host;
  char* h = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
    host = h;
    curl_free(h);
  }
  curl_url_cleanup(u);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The state of one transfer, shared by the curl callbacks.
struct Transfer {
  CURL* curl = nullptr;
  fs::path dir;
  platform::Files* files = nullptr;
  std::stop_token stop;

  DownloadHeadReader head;

  std::optional<std::string> refusal;  // our own reason to abort; wins over curl's error
  std::uint64_t received = 0;
  std::string prefix;  // the first bytes, for the signature
  Sha256 sha;
  ReleaseSignatureReader release_signature;

  std::optional<platform::PartialFile> file;
  std::optional<Error> create_error;  // reported only after the content checks
  std::optional<Error> write_error;

  // Keeps the first refusal; false once there is one.
  bool take(std::optional<std::string> r) {
    if (r && !refusal) refusal = std::move(r);
    return !refusal;
  }

  // The final head as libcurl saw it, unless its lines were judged already.
  bool check_head_from_curl() {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> declared;
    if (length >= 0) declared = static_cast<std::uint64_t>(length);
    return take(head.judge(code, declared));
  }

  bool on_header(std::string_view line) { return take(head.read_line(line)); }

  bool on_body(std::string_view data) {
    head.body_started();
    if (!check_head_from_curl()) return false;
    if (data.size() > UPDATE_FILE_LIMIT - received) {
      refusal = kTooBig;
      return false;
    }
    received += data.size();
    if (prefix.size() < platform::executable_signature_size()) {
      prefix.append(data.substr(0, platform::executable_signature_size() - prefix.size()));
    }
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
    return true;
  }
};

// Ends the transfer when the program asks its tasks to stop.
int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->stop.stop_requested()) return 0;
  t->refusal = kStopped;
  return 1;
}

size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  return t->on_header(std::string_view(data, n)) ? n : 0;
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  return t->on_body(std::string_view(data, n)) ? n : 0;
}

CURLcode add_root_callback(CURL*, void* ssl_ctx, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (!bio) return CURLE_SSL_CERTPROBLEM;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return CURLE_SSL_CERTPROBLEM;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  int ok = X509_STORE_add_cert(store, cert);
  X509_free(cert);
  return ok == 1 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

Error message(std::string text) { return Error(std::move(text)); }

// The error description of a failed transfer: curl's detailed text when it gave one.
std::string curl_failure_text(CURLcode code, const char* detail) {
  return (detail && *detail) ? std::string(detail) : std::string(curl_easy_strerror(code));
}

}  // namespace

std::string proxy_for_host(const SavedProxy& settings, std::string_view host) {
  if (settings.enable == 0) return {};
  std::string_view server = trim_blanks(settings.server);
  std::string_view chosen;
  if (server.find('=') == std::string_view::npos) {
    chosen = server;
  } else {
    for (std::string_view entry : split(server, ';')) {
      entry = trim_blanks(entry);
      size_t eq = entry.find('=');
      if (eq != std::string_view::npos && equals_ignoring_ascii_case(trim_blanks(entry.substr(0, eq)), "https")) {
        chosen = trim_blanks(entry.substr(eq + 1));
        break;
      }
    }
  }
  if (chosen.empty()) return {};
  for (std::string_view pattern : split(settings.bypass, ';')) {
    pattern = trim_blanks(pattern);
    if (pattern.empty()) continue;
    if (equals_ignoring_ascii_case(pattern, "<local>")) {
      if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos) return {};
    } else if (glob_matches(pattern, host)) {
      return {};
    }
  }
  std::string proxy(chosen);
  // Windows names a proxy as host:port; that is an HTTP proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

SavedProxy current_proxy_settings(platform::Env& env) {
  std::optional<Saved> current = read_internet_settings(env);
  return current ? current->proxy : SavedProxy{};
}

std::string system_proxy_for_host(platform::Env& env, std::string_view host) {
  return proxy_for_host(current_proxy_settings(env), host);
}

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

bool breaks_name_rule(std::string_view name) {
  return name.find_first_of(std::string_view("/:\\\0", 4)) != std::string_view::npos ||
         name.find("..") != std::string_view::npos;
}

std::string_view release_program_of(std::string_view file_name) {
  std::string_view best;
  for (std::string_view program : {"mirvel-desktop", "mirvel-service", "mirvel-setup"}) {
    if (!file_name.starts_with(program)) continue;
    std::string_view rest = file_name.substr(program.size());
    if ((rest.empty() || rest[0] == '-' || rest[0] == '.') && program.size() > best.size()) best = program;
  }
  return best;
}

fs::path installer_path(platform::Files& files, const std::string& version) {
  return files.user_temp_dir() / platform::exe_file_name("mirvel-setup-" + version);
}

Result<fs::path> download_update_file(const std::string& url, const std::string& sha256,
                                      const fs::path& destination, const DownloadEnv& env) {
  if (!env.files) return Error(kNoFiles);
  if (!url.starts_with("https://")) return message(kNotHttps);
  if (!is_digest_text(sha256)) return message(kNoDigest);

  init_curl_once();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return message(kCannotDownload + curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* c = curl.get();

  Transfer t;
  t.curl = c;
  t.dir = destination.parent_path();
  t.files = env.files;
  t.stop = env.stop;

  const SavedProxy proxy_settings = env.read_proxy ? env.read_proxy() : SavedProxy{};
  const std::string proxy = proxy_for_host(proxy_settings, url_host(url));
  char detail[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, kSystemRoots);
  // Explicit in both cases, so proxy variables in the process environment never apply.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // the proxy's own head is no answer
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // No wait without a bound: a silent server ends the transfer; a slow one that still sends
  // goes on.
  const long stall = std::max<long>(1, static_cast<long>(env.stall_timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, std::max<long>(1, static_cast<long>(env.connect_timeout.count())));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_callback);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (!env.extra_root_pem.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_root_callback);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &env.extra_root_pem);
  }

  CURLcode rc = curl_easy_perform(c);
  if (t.refusal) return message(*t.refusal);
  if (rc != CURLE_OK) {
    std::string why = curl_failure_text(rc, detail);
    return message((t.head.final_head() ? kIncomplete : kCannotDownload) + why);
  }
  // A response without a body never reached the write callback.
  if (!t.check_head_from_curl()) return message(*t.refusal);

  if (!platform::has_executable_signature(t.prefix)) return message(kNotInstaller);
  if (!digest_texts_match(t.sha.hex_digest(), sha256)) return message(kDigestMismatch);
  const ReleaseSignatureCheck signature = t.release_signature.finish(env.release_key);
  if (signature.verdict != ReleaseSignatureVerdict::signed_by_key) return message(kNotSigned);
  // A destination without a file name is no place to save at all, which is told below.
  const std::string name = platform::path_text(destination.filename());
  if (!name.empty() && signature.subject.program != release_program_of(name)) return message(kOtherProgram);

  if (t.create_error) return message(kNowhereToSave + t.create_error->outermost());
  if (t.write_error) return message(kCannotSave + t.write_error->outermost());
  if (!t.file) return message(kNowhereToSave + platform::os_error_text(2));
  if (Status s = t.file->close(); !s) return message(kCannotSave + s.error().outermost());
  const fs::path saved = t.dir / destination.filename();
  if (Status s = t.file->commit(saved); !s) return message(kNowhereToSave + s.error().outermost());
  return saved;
}

namespace {

Result<std::string> answer_path(Result<fs::path> saved) {
  if (!saved) return std::move(saved).error();
  return utf8_lossy(platform::path_text(*saved));
}

}  // namespace

DownloadEnv system_download_env(platform::Env& env) {
  DownloadEnv download;
  download.read_proxy = [&env] { return current_proxy_settings(env); };
  download.files = &env.files();
  return download;
}

Result<std::string> download_update(const std::string& url, const std::string& sha256,
                                    const std::string& version, const DownloadEnv& env) {
  if (breaks_name_rule(version)) return message(kBadName);
  if (!env.files) return Error(kNoFiles);
  return answer_path(download_update_file(url, sha256, installer_path(*env.files, version), env));
}

Result<std::string> download_update_part(const std::string& url, const std::string& sha256,
                                         const std::string& name, const DownloadEnv& env) {
  if (breaks_name_rule(name)) return message(kBadName);
  if (!env.files) return Error(kNoFiles);
  return answer_path(download_update_file(url, sha256, env.files->user_temp_dir() / name, env));
}

Status launch_update(platform::Env& env, const std::string& path) {
  return launch_update(path,
                       [&env](const platform::ShellExecuteRequest& r) { return env.processes().shell_execute(r); });
}

Status launch_update(const std::string& path, const platform::ShellLauncher& launch) {
  std::error_code ec;
  fs::file_status st = fs::status(platform::text_path(path), ec);
  if (ec || !fs::exists(st)) return message("Файл обновления пропал до запуска");
  std::intptr_t r = launch({"open", path, "/UPDATE", platform::ShowWindow::Normal});
  if (r > 32) return ok_status();
  if (r == platform::kShellAccessDenied) {
    return message("Нужно разрешение Windows: без него обновление не установится");
  }
  return message("Не удалось запустить установщик (код " + std::to_string(r) + ")");
}

Status install_service(platform::Env& env) {
  return install_service([&env](const platform::ShellExecuteRequest& r) { return env.processes().shell_execute(r); },
                         [&env] { return env.paths().current_exe(); });
}

Status install_service(const platform::ShellLauncher& launch,
                       const std::function<Result<fs::path>()>& current_exe) {
  Result<fs::path> exe = current_exe();
  if (!exe) return message(exe.error().chain().back());
  fs::path service = exe->parent_path() / platform::exe_file_name("mirvel-service");
  std::error_code ec;
  fs::file_status st = fs::status(service, ec);
  if (ec || !fs::exists(st)) {
    return message("Файл службы не найден рядом с приложением. Переустановите Mirvel.");
  }
  std::intptr_t r = launch({"runas", service, "install", platform::ShowWindow::Hidden});
  if (r > 32) return ok_status();
  if (r == platform::kShellAccessDenied) {
    return message("Нужно разрешение Windows: без него служба не установится");
  }
  return message("Не удалось запустить установку службы (код " + std::to_string(r) + ")");
}

}  // namespace mirvel::desktop
