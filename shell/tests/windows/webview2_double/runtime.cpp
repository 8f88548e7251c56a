/*
 * Runs a line-based script against the web views of a test double and writes what happens as JSON
 * lines. startup() parses the script, and the first page load that ends then starts it; steps run
 * in order on the UI thread until one has to wait. A wait is a condition over shared state (the
 * seen() counters, the open views, a pending flag), and poke() queues a recheck that moves the
 * script on once it holds. start_loop() must come first, because posted tasks are dropped while
 * there is no window, and startup() must run before that first load or there are no steps.
 */
#include "shell/tests/windows/webview2_double/runtime.h"

#include <bcrypt.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include "shell/tests/windows/webview2_double/objects.h"

namespace webview2_double {

std::atomic<long> live_objects{0};

// ---- Conversions

std::string utf8(std::wstring_view text) {
  // The conversion calls treat a length of zero as an error, so empty text is answered here.
  if (text.empty()) return {};
  // The first call only measures and the second fills. The length is passed explicitly, so no
  // terminator is counted and text holding embedded nulls converts whole.
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string utf8(LPCWSTR text) { return text ? utf8(std::wstring_view(text)) : std::string(); }

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The copy comes from the COM task allocator, so whoever receives it releases it with
// CoTaskMemFree. On either failure *out is left untouched.
HRESULT out_string(std::string_view text, LPWSTR* out) {
  if (!out) return E_POINTER;
  std::wstring w = wide(text);
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  if (!copy) return E_OUTOFMEMORY;
  std::copy(w.begin(), w.end(), copy);
  copy[w.size()] = L'\0';
  *out = copy;
  return S_OK;
}

HRESULT out_bool(bool value, BOOL* out) {
  if (!out) return E_POINTER;
  *out = value ? TRUE : FALSE;
  return S_OK;
}

// Header names compare without regard to case. The casts to unsigned char matter because tolower
// is undefined for negative values, which bytes above 0x7F would be where char is signed.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Keeps the order of the list and each repeated header. A null name becomes an empty string and so
// matches only a header whose name is empty.
std::vector<Header> matching(const std::vector<Header>& headers, LPCWSTR name) {
  std::string n = utf8(name);
  std::vector<Header> out;
  for (const auto& h : headers) {
    if (same_name(h.name, n)) out.push_back(h);
  }
  return out;
}

namespace {

// Tells an unset variable (nullopt) from one set to nothing (an empty string), which is why
// callers test both.
std::optional<std::wstring> variable(const wchar_t* name) {
  // The size asked for with no buffer includes the terminator, while the second call returns the
  // length without it. For "abc" n is first 4, then 3, and the resize drops the extra character.
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

// Returns 64 lowercase hex digits, or an empty string when opening the provider, creating the hash
// or finishing it fails. Each handle is released inside the branch that obtained it.
std::string sha256_hex(const std::string& data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[32] = {};
  std::string hex;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0) {
    if (BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
      BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()), 0);
      if (BCryptFinishHash(hash, digest, sizeof digest, 0) == 0) {
        static const char digits[] = "0123456789abcdef";
        for (unsigned char c : digest) {
          // High half first: the byte 0xA7 gives digits[10] and digits[7], so "a7".
          hex += digits[c >> 4];
          hex += digits[c & 15];
        }
      }
      BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(alg, 0);
  }
  return hex;
}

// Reads the rest of the stream and puts its position back, so the response is left as it was.
std::string read_all(IStream* stream) {
  std::string data;
  if (!stream) return data;
  LARGE_INTEGER zero{};
  ULARGE_INTEGER start{};
  // A zero move from the current position changes nothing but reports where the stream stands,
  // which is the place to return to afterwards.
  stream->Seek(zero, STREAM_SEEK_CUR, &start);
  char buffer[16384];
  for (;;) {
    ULONG got = 0;
    HRESULT hr = stream->Read(buffer, sizeof buffer, &got);
    // Appending comes before the check so that bytes delivered by a last, failing read are kept. A
    // short read does not end the loop; only a failure or zero bytes does.
    data.append(buffer, got);
    if (FAILED(hr) || got == 0) break;
  }
  LARGE_INTEGER back{};
  back.QuadPart = static_cast<LONGLONG>(start.QuadPart);
  stream->Seek(back, STREAM_SEEK_SET, nullptr);
  return data;
}

}  // namespace

// The body is hashed and measured from the stream's current position, not from its beginning.
Json Response::describe(const std::string& uri) const {
  Json headers = Json::object();
  for (const auto& h : headers_->list) {
    // A name given twice keeps both values, as a comma-joined list.
    bool found = false;
    // The first spelling of a name stays as the key. "Vary: a" followed by "vary: b" is recorded
    // as "Vary": "a, b".
    for (auto& [k, v] : headers.items()) {
      if (same_name(k, h.name)) {
        v = v.get<std::string>() + ", " + h.value;
        found = true;
        break;
      }
    }
    if (!found) headers[h.name] = h.value;
  }
  std::string body = read_all(content_.get());
  Json line{{"event", "response"}, {"uri", uri}, {"status", status_}, {"reason", reason_}, {"headers", headers},
            {"body_sha256", sha256_hex(body)}, {"body_size", body.size()}};
  if (!headers_->malformed.empty()) line["malformed_headers"] = headers_->malformed;
  return line;
}

// ---- Record

namespace {
// Set when the module's statics are initialised; the "ms" of each record line counts from here.
const ULONGLONG loaded_at = GetTickCount64();
}

void record(const Json& line) {
  auto path = variable(L"MIRVEL_WEBVIEW2_DOUBLE_RECORD");
  if (!path || path->empty()) return;
  Json stamped = line;
  stamped["ms"] = GetTickCount64() - loaded_at;
  // Text from the program may hold invalid UTF-8, on which the default dump would throw; the
  // replace handler writes U+FFFD in its place.
  std::string text = stamped.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  // One append per line, opened and closed each time: nothing waits in a buffer when the
  // program ends, and lines from several threads do not mix.
  HANDLE file = CreateFileW(path->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

// ---- Loop

namespace {

constexpr UINT task_message = WM_APP + 0x2f2;

// Never destroyed: the program may end with tasks queued, and the DLL's statics are torn down
// before wine's last calls into it.
struct Loop {
  // Guards `tasks` and the hand-over of `window` to posting threads. The timers are used without
  // it, so they belong to the UI thread alone.
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  HWND window = nullptr;
  DWORD thread = 0;
  std::map<UINT_PTR, std::function<void()>> timers;
  // Starts at 1 so that an id of 0 can mean "no timer" in the runner.
  UINT_PTR next_timer = 1;
};
Loop& loop() {
  static Loop* l = new Loop;
  return *l;
}

// Each task message takes one task from the front of the queue, so tasks run in the order they
// were posted.
LRESULT CALLBACK loop_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == task_message) {
    std::function<void()> task;
    {
      // The lock covers only the removal. The task runs after it is released, because a task may
      // call post(), which takes the same non-recursive mutex.
      std::lock_guard lock(loop().mutex);
      if (loop().tasks.empty()) return 0;
      task = std::move(loop().tasks.front());
      loop().tasks.pop_front();
    }
    task();
    return 0;
  }
  if (message == WM_TIMER) {
    // Windows timers repeat until killed, so this makes them fire once. It comes before the task,
    // which may run a message loop of its own.
    KillTimer(window, wparam);
    auto it = loop().timers.find(wparam);
    // A WM_TIMER already in the queue survives KillTimer, so a stopped timer can still arrive
    // here; without its entry in the map it does nothing.
    if (it == loop().timers.end()) return 0;
    auto task = std::move(it->second);
    // The entry goes before the task runs, so the task can start or stop timers without disturbing
    // an iterator still in use.
    loop().timers.erase(it);
    task();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

// Calling it again while the window exists changes nothing and returns true. The calling thread
// becomes the UI thread, and its message loop has to run for tasks and timers to fire.
bool start_loop() {
  Loop& l = loop();
  if (l.window) return true;
  HMODULE self = nullptr;
  // Looks the module up from the address of a function inside it, so the window class belongs to
  // this DLL and not to the executable. The reference count is left alone, so this does not keep
  // the DLL loaded.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&loop_proc), &self);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = loop_proc;
  cls.hInstance = self;
  cls.lpszClassName = L"MirvelWebView2DoubleLoop";
  RegisterClassExW(&cls);
  HWND window = CreateWindowExW(0, cls.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, self, nullptr);
  if (!window) {
    record({{"event", "loop-failed"}, {"error", GetLastError()}});
    return false;
  }
  // post() reads `window` under this lock from other threads, so it is published under it too.
  std::lock_guard lock(l.mutex);
  l.window = window;
  l.thread = GetCurrentThreadId();
  return true;
}

void stop_loop() {
  Loop& l = loop();
  // A window can be destroyed only by the thread that created it, so a call from another thread
  // does nothing.
  if (!l.window || GetCurrentThreadId() != l.thread) return;
  DestroyWindow(l.window);
  l.window = nullptr;
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&loop_proc), &self);
  // A class cannot be unregistered while a window of it exists, hence the order. Left registered,
  // it would point at a procedure in unloaded code.
  UnregisterClassW(L"MirvelWebView2DoubleLoop", self);
}

DWORD ui_thread() { return loop().thread; }

// A task posted before start_loop() or after stop_loop() is dropped without notice. Pushing and
// signalling under one lock keeps one message for each queued task.
void post(std::function<void()> task) {
  Loop& l = loop();
  std::lock_guard lock(l.mutex);
  if (!l.window) return;
  l.tasks.push_back(std::move(task));
  PostMessageW(l.window, task_message, 0, 0);
}

// UI thread only: neither the map nor the id counter is locked, and SetTimer needs the thread that
// owns the window.
UINT_PTR start_timer(unsigned ms, std::function<void()> task) {
  Loop& l = loop();
  UINT_PTR id = l.next_timer++;
  l.timers[id] = std::move(task);
  SetTimer(l.window, id, ms, nullptr);
  return id;
}

// Harmless for 0 or for a timer that has already fired, since neither has an entry in the map.
void stop_timer(UINT_PTR id) {
  Loop& l = loop();
  if (l.timers.erase(id)) KillTimer(l.window, id);
}

// The first value is 1, and the atomic increment gives each caller a different number from
// whichever thread it calls.
uint64_t next_sequence() {
  static std::atomic<uint64_t> n{0};
  return ++n;
}

Seen& seen() {
  static Seen* s = new Seen;
  return *s;
}

// ---- Views

namespace {
std::vector<WebView*>& views() {
  static auto* v = new std::vector<WebView*>;
  return *v;
}
}  // namespace

void view_opened(WebView* view) { views().push_back(view); }

// Pokes after the removal because waits look at current_view(), which may now be an older view or
// null.
void view_gone(WebView* view) {
  std::erase(views(), view);
  poke();
}

// Goes from the newest to the oldest, so closing a popup hands the script back to the view opened
// before it.
WebView* current_view() {
  for (auto it = views().rbegin(); it != views().rend(); ++it) {
    if (!(*it)->closed()) return *it;
  }
  return nullptr;
}

// ---- Script

namespace {

struct Step {
  int line = 0;
  std::string verb;
  std::string rest;
  std::string text;
};

std::string trim(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// A number of the script; `fallback` when the text is empty or not a number.
unsigned long number(const std::string& text, unsigned long fallback) {
  if (text.empty()) return fallback;
  char* end = nullptr;
  // Base 0 takes the base from the prefix: "0x10" is 16, "010" is 8 and "10" is 10. Trailing
  // characters, as in "10ms", give the fallback.
  unsigned long value = std::strtoul(text.c_str(), &end, 0);
  return end && *end == '\0' ? value : fallback;
}

std::pair<std::string, std::string> split_word(const std::string& s) {
  // Splits at the first blank only: "post-from a b c" gives "post-from" and "a b c".
  size_t space = s.find_first_of(" \t");
  if (space == std::string::npos) return {s, ""};
  return {s.substr(0, space), trim(s.substr(space + 1))};
}

// Runs the steps as a small state machine: `at_` is the current step, `waiting_` the condition
// holding it back and `stopped_` the end after a failure or timeout. It has no lock, so once the
// script starts its work reaches it through the UI thread's loop.
class Runner {
public:
  void load() {
    if (loaded_) return;
    // Set before anything can fail, so a missing script is reported once and not tried again. The
    // run then goes on with a normal start and no steps.
    loaded_ = true;
    auto path = variable(L"MIRVEL_WEBVIEW2_DOUBLE_SCRIPT");
    if (!path || path->empty()) return;
    HANDLE file = CreateFileW(path->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      record({{"event", "script-error"}, {"line", 0}, {"text", "cannot open " + utf8(*path)}});
      return;
    }
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    CloseHandle(file);
    int line_no = 0;
    size_t at = 0;
    // With "a\nb" (size 3), `at` goes 0, 2, 4 and the loop ends. A final newline yields one more
    // empty line, which is skipped below.
    while (at <= text.size()) {
      size_t end = text.find('\n', at);
      std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? text.size() + 1 : end + 1;
      // Blank lines and comments count too, so recorded line numbers match those an editor shows.
      ++line_no;
      // Trimming also removes the carriage return of files with CRLF line ends.
      line = trim(line);
      if (line.empty() || line[0] == '#') continue;
      auto [verb, rest] = split_word(line);
      // Start-up verbs count only on the first line that is neither blank nor a comment. Further
      // down they become ordinary steps, which run() rejects as unknown.
      if (steps_.empty() && startup_.kind == Startup::normal && !first_seen_) {
        first_seen_ = true;
        if (verb == "no-runtime") {
          startup_.kind = Startup::no_runtime;
          continue;
        }
        if (verb == "fail-environment" || verb == "fail-controller") {
          startup_.kind = verb == "fail-environment" ? Startup::fail_environment : Startup::fail_controller;
          // With no usable number the result is 0x80004005, E_FAIL. The cast turns such values
          // into the negative HRESULTs that FAILED() recognises.
          startup_.hr = static_cast<HRESULT>(number(rest, 0x80004005UL));
          continue;
        }
      }
      first_seen_ = true;
      steps_.push_back({line_no, verb, rest, line});
    }
  }

  Startup startup() {
    load();
    return startup_;
  }

  // Only the first call counts; later loads do not restart the script.
  void page_loaded() {
    if (started_) return;
    started_ = true;
    // Loads begun before the script started are not what a reload-expected step should see.
    loads_cursor_ = seen().program_loads;
    // Posted so that the first steps do not run inside the call that reports the load.
    post([this] { advance(); });
  }

  // Does nothing when no wait is set or its condition is still false, so extra pokes cost nothing.
  // The condition may move a cursor when it succeeds, so its true result must be acted on at once.
  void check() {
    if (!waiting_ || !waiting_()) return;
    if (poll_) stop_timer(std::exchange(poll_, 0));
    // Cleared before advance(), whose loop would otherwise stop at once.
    waiting_ = nullptr;
    if (timer_) stop_timer(timer_);
    timer_ = 0;
    // Waits set inside run() finish their step. Those set in advance() only prepare for one, so
    // the same step is then tried again.
    if (consume_) ++at_;
    advance();
  }

private:
  // Steps that need a current view whose page is ready. advance() waits for that first, which is
  // why run() uses `v` in them without a null test.
  static bool page_step(const std::string& verb) {
    return verb == "get" || verb == "navigate" || verb == "new-window" || verb == "download" ||
           verb == "permission" || verb == "post" || verb == "post-from" || verb == "post-string" ||
           verb == "reload" || verb == "hang";
  }

  // `consume` says whether success completes the current step, and `bounded` whether a timeout
  // stops the script. Only one wait can be held at a time.
  void wait(std::function<bool()> until, bool consume, bool bounded = true) {
    waiting_ = std::move(until);
    consume_ = consume;
    if (bounded) {
      const Step step = steps_[at_];
      unsigned ms = bound_ms_;
      timer_ = start_timer(ms, [this, step, ms] {
        // The timer has fired and its id is spent, so it is forgotten first.
        timer_ = 0;
        if (!waiting_) return;
        waiting_ = nullptr;
        stopped_ = true;
        record({{"event", "timeout"}, {"line", step.line}, {"step", step.text}, {"after_ms", ms}});
      });
    }
    // The condition may hold already, with no later poke to report it, so one check is queued. It
    // is not called directly because run() and advance() are still on the stack.
    post([this] { check(); });
  }

  void fail(const Step& s, const std::string& why) {
    stopped_ = true;
    record({{"event", "script-error"}, {"line", s.line}, {"text", s.text}, {"error", why}});
  }

  void advance() {
    while (!stopped_ && !waiting_ && at_ < steps_.size()) {
      const Step& s = steps_[at_];
      if (page_step(s.verb)) {
        WebView* v = current_view();
        if (!v || !v->page_ready()) {
          wait([] { WebView* v = current_view(); return v && v->page_ready(); }, false);
          return;
        }
      } else if (s.verb == "process-failed") {
        // The process can fail only in a view that is still alive, so after an earlier failure
        // this step waits for a live one.
        WebView* v = current_view();
        if (!v || v->dead()) {
          wait([] { WebView* v = current_view(); return v && !v->dead(); }, false);
          return;
        }
      }
      if (!run(s)) return;
    }
  }

  // Does one step; false when it left a wait (or stopped the script).
  bool run(const Step& s) {
    WebView* v = current_view();
    // Marks an operation as pending and returns the callback that ends it. The flag is set before
    // the operation begins, so a callback that comes at once is not lost: the check queued by
    // wait() finds it cleared.
    auto until_done = [this] {
      pending_ = true;
      return [this] {
        pending_ = false;
        poke();
      };
    };
    if (s.verb == "timeout-ms") {
      // Applies to the waits of later steps; without a readable number it is 10000 ms.
      bound_ms_ = static_cast<unsigned>(number(s.rest, 10000));
    } else if (s.verb == "get") {
      v->page_get(s.rest, until_done());
      wait([this] { return !pending_; }, true);
      return false;
    } else if (s.verb == "navigate") {
      v->page_navigate(s.rest);
    } else if (s.verb == "new-window") {
      v->page_new_window(s.rest, until_done());
      wait([this] { return !pending_; }, true);
      return false;
    } else if (s.verb == "download") {
      v->page_download(s.rest, until_done());
      wait([this] { return !pending_; }, true);
      return false;
    } else if (s.verb == "permission") {
      auto [kind, uri] = split_word(s.rest);
      static const std::map<std::string, COREWEBVIEW2_PERMISSION_KIND> kinds{
          {"microphone", COREWEBVIEW2_PERMISSION_KIND_MICROPHONE},
          {"camera", COREWEBVIEW2_PERMISSION_KIND_CAMERA},
          {"geolocation", COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION},
          {"notifications", COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS},
          {"other-sensors", COREWEBVIEW2_PERMISSION_KIND_OTHER_SENSORS},
          {"clipboard-read", COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ},
          {"multiple-automatic-downloads", COREWEBVIEW2_PERMISSION_KIND_MULTIPLE_AUTOMATIC_DOWNLOADS},
          {"file-read-write", COREWEBVIEW2_PERMISSION_KIND_FILE_READ_WRITE},
          {"autoplay", COREWEBVIEW2_PERMISSION_KIND_AUTOPLAY},
          {"local-fonts", COREWEBVIEW2_PERMISSION_KIND_LOCAL_FONTS},
          {"midi-system-exclusive-messages", COREWEBVIEW2_PERMISSION_KIND_MIDI_SYSTEM_EXCLUSIVE_MESSAGES},
          {"window-management", COREWEBVIEW2_PERMISSION_KIND_WINDOW_MANAGEMENT}};
      auto it = kinds.find(kind);
      if (it == kinds.end()) {
        fail(s, "unknown permission kind");
        return false;
      }
      // Without an address, the request comes from the view's current source.
      v->page_permission(kind, it->second, uri.empty() ? v->source() : uri, until_done());
      wait([this] { return !pending_; }, true);
      return false;
    } else if (s.verb == "post" || s.verb == "post-from") {
      std::optional<std::string> source;
      std::string json = s.rest;
      if (s.verb == "post-from") {
        auto [from, rest] = split_word(s.rest);
        source = from;
        json = rest;
      }
      // Each "@TOKEN@" (7 characters) is replaced before parsing, so a token may stand inside a
      // JSON string.
      for (size_t at; (at = json.find("@TOKEN@")) != std::string::npos;) json.replace(at, 7, v->token());
      // Set only when the JSON is a single string: "hi" in quotes gives the text hi, while {"a":1}
      // gives none. Text that is not valid JSON is still posted, with no string form.
      std::optional<std::string> text;
      if (Json::accept(json)) {
        Json parsed = Json::parse(json);
        if (parsed.is_string()) text = parsed.get<std::string>();
      }
      v->page_post(source, json, text);
    } else if (s.verb == "post-string") {
      // The rest of the line is taken literally and dump() adds quotes and escapes; "@TOKEN@" is
      // not replaced here.
      v->page_post(std::nullopt, Json(s.rest).dump(), s.rest);
    } else if (s.verb == "wait-message") {
      std::string part = s.rest;
      wait([this, part] {
        auto& messages = seen().messages;
        // The search resumes after the last match, and messages passed over are not looked at
        // again. With a, b, c received, waiting for b leaves the cursor at 2, so a later wait for
        // a needs a new message.
        for (size_t i = message_cursor_; i < messages.size(); ++i) {
          if (messages[i].find(part) != std::string::npos) {
            message_cursor_ = i + 1;
            return true;
          }
        }
        return false;
      }, true);
      return false;
    } else if (s.verb == "process-failed") {
      static const std::map<std::string, COREWEBVIEW2_PROCESS_FAILED_KIND> kinds{
          {"render-exited", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED},
          {"render-unresponsive", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE},
          {"browser-exited", COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED}};
      static const std::map<std::string, Environment::ExitNotice> notices{
          {"", Environment::ExitNotice::after_release}, {"silent", Environment::ExitNotice::none},
          {"at-once", Environment::ExitNotice::at_once}};
      auto [kind, option] = split_word(s.rest);
      auto it = kinds.find(kind);
      auto notice = notices.find(option);
      // Only browser-exited takes an option: "browser-exited silent" is accepted, "render-exited
      // silent" is an error. With no option the notice is after_release.
      if (it == kinds.end() || notice == notices.end() ||
          (!option.empty() && it->second != COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)) {
        fail(s, "unknown process-failed kind");
        return false;
      }
      record({{"event", "process-failed"}, {"kind", kind}});
      v->process_failed(it->second, notice->second);
    } else if (s.verb == "reload") {
      v->page_reload();
    } else if (s.verb == "post-first") {
      // This verb is not a page step, so nothing has waited for a view and null must be handled
      // here.
      if (!v) {
        fail(s, "no web view");
        return false;
      }
      v->post_first(s.rest);
    } else if (s.verb == "hang") {
      v->hang(static_cast<unsigned>(number(s.rest, 1000)));
    } else if (s.verb == "hang-new-views") {
      hang_new_views(static_cast<unsigned>(number(s.rest, 1000)));
    } else if (s.verb == "dialog-shown" || s.verb == "dialog-cancel") {
      const bool cancel = s.verb == "dialog-cancel";
      if (cancel) {
        HWND dialog = shown_dialog();
        if (!dialog) {
          fail(s, "no dialog is shown");
          return false;
        }
        // Posted, so the dialog handles it in its own message loop; the wait below then lasts
        // until the dialog is gone.
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
      }
      // Dialogs are the program's own windows: nothing tells the double of them, so it looks.
      poll_ = start_timer(50, [this] { poll(); });
      // True once a dialog is visible for dialog-shown, and once none is for dialog-cancel.
      wait([cancel] { return (shown_dialog() != nullptr) != cancel; }, true);
      return false;
    } else if (s.verb == "reload-expected") {
      wait([this] {
        // Holds once more loads have ended than had begun at the last mark. With the mark at 2,
        // the third ended load satisfies it, and the mark then moves past all loads begun so far.
        if (seen().program_loads_ended <= loads_cursor_) return false;
        loads_cursor_ = seen().program_loads;
        return true;
      }, true);
      return false;
    } else if (s.verb == "sleep-ms") {
      auto done = until_done();
      start_timer(static_cast<unsigned>(number(s.rest, 0)), done);
      // Unbounded, so a sleep longer than the step timeout does not stop the script.
      wait([this] { return !pending_; }, true, false);
      return false;
    } else if (s.verb == "done") {
      // Only writes a record; steps after it still run.
      record({{"event", "script-done"}});
    } else {
      fail(s, "unknown step");
      return false;
    }
    ++at_;
    return true;
  }

  // A visible dialog window of the UI thread, or null.
  static HWND shown_dialog() {
    HWND found = nullptr;
    EnumThreadWindows(
        ui_thread(),
        [](HWND w, LPARAM p) -> BOOL {
          wchar_t cls[16] = {};
          GetClassNameW(w, cls, 16);
          // "#32770" is the window class of standard Windows dialogs. Returning FALSE ends the
          // enumeration at the first visible one.
          if (std::wstring_view(cls) == L"#32770" && IsWindowVisible(w)) {
            *reinterpret_cast<HWND*>(p) = w;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
  }

  void poll() {
    poll_ = 0;
    // After a timeout the wait is gone, so polling ends here instead of arming again.
    if (!waiting_) return;
    // Armed before check(), which cancels it through `poll_` if the wait is over.
    poll_ = start_timer(50, [this] { poll(); });
    check();
  }

  UINT_PTR poll_ = 0;
  bool loaded_ = false;
  bool first_seen_ = false;
  Startup startup_;
  std::vector<Step> steps_;
  size_t at_ = 0;
  unsigned bound_ms_ = 10000;
  bool started_ = false;
  bool stopped_ = false;
  std::function<bool()> waiting_;
  bool consume_ = false;
  UINT_PTR timer_ = 0;
  bool pending_ = false;
  size_t message_cursor_ = 0;
  int loads_cursor_ = 0;
};

Runner& runner() {
  static Runner* r = new Runner;
  return *r;
}

}  // namespace

Startup startup() { return runner().startup(); }
void page_loaded() { runner().page_loaded(); }
// Posts the check instead of running it, so it can be called from another thread or from deep
// inside a view's own call without the script running there.
void poke() {
  post([] { runner().check(); });
}

}  // namespace webview2_double
