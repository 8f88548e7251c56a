// The real mirvel-desktop.exe under wine, beside the WebView2 runtime double instead of
// Microsoft's loader: each case copies the program and the double into a scratch folder, gives
// the double a script of what the page does, and checks the double's record of what the program
// answered, together with the window, the tray and the exit the program left. The window and the
// tray need an X display (the Xvfb fixture of these tests).

#include <windows.h>

#include <bcrypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app_info.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_environment.h"
#include "platform/testing/eventually.h"
#include "platform/testing/leftover_processes.h"
#include "platform/testing/program_outcome.h"
#include "platform/testing/read_file.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/system_base64.h"
#include "platform/testing/system_processes.h"
#include "platform/testing/under_wine.h"
#include "service/core_programs.h"
#include "shell/tray_windows.h"
#include "shell/window_windows.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using mirvel::platform::testing::eventually;
using mirvel::platform::testing::read_file;
using mirvel::shell::kMainWindowClass;
using mirvel::shell::kTrayCallbackMessage;
using mirvel::shell::kTrayWindowClass;

const fs::path kBin = MIRVEL_TEST_BIN_DIR;
const fs::path kDouble = MIRVEL_WEBVIEW2_DOUBLE_DLL;
const fs::path kPage = MIRVEL_PAGE_FOLDER;
const std::string kPolicy(mirvel::app_info::SECURITY_POLICY);
const std::string kStart = "http://mirvel.localhost/index.html";
// The tray icon's id beside its window; the icon's events come as the tray's callback message.
constexpr UINT kTrayIconId = 1;

std::string sha256(const std::string& data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::string digest(32, '\0');
  BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
  BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), ULONG(data.size()), 0);
  BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()), 32, 0);
  BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
  return digest;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The page build's files by key ("/index.html", "/assets/…"), in byte order.
std::map<std::string, fs::path> page_files() {
  std::map<std::string, fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(kPage)) {
    if (!e.is_regular_file()) continue;
    files["/" + fs::relative(e.path(), kPage).generic_string()] = e.path();
  }
  return files;
}

// A policy's directives, each as "name source source…", in no order.
std::set<std::string> directives(const std::string& policy) {
  std::set<std::string> out;
  std::stringstream in(policy);
  for (std::string piece; std::getline(in, piece, ';');) {
    std::stringstream words(piece);
    std::string word, joined;
    while (words >> word) joined += (joined.empty() ? "" : " ") + word;
    if (!joined.empty()) out.insert(joined);
  }
  return out;
}

// The start page's policy: the build's policy with "script-src 'self'" and the hash source of
// every script of the page build, in key order.
std::set<std::string> expected_start_page_policy() {
  std::string script_src = "script-src 'self'";
  for (const auto& [key, path] : page_files()) {
    if (key.ends_with(".js")) {
      script_src += " 'sha256-" + mirvel::platform::testing::system_base64(sha256(read_file(path))) + "'";
    }
  }
  auto out = directives(kPolicy);
  out.insert(script_src);
  return out;
}

std::wstring class_of(HWND w) {
  wchar_t name[256] = {};
  GetClassNameW(w, name, 256);
  return name;
}

std::wstring text_of(HWND w) {
  wchar_t text[4096] = {};
  GetWindowTextW(w, text, 4096);
  return text;
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The top-level windows of process `pid` of window class `cls`.
std::vector<HWND> windows_of(DWORD pid, const std::wstring& cls) {
  struct Search {
    DWORD pid;
    const std::wstring* cls;
    std::vector<HWND> found;
  } search{pid, &cls, {}};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == s->pid && class_of(w) == *s->cls) s->found.push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The texts of a window's child controls (a message box's message is one of them).
std::string child_texts(HWND w) {
  std::string all;
  EnumChildWindows(
      w,
      [](HWND c, LPARAM p) -> BOOL {
        *reinterpret_cast<std::string*>(p) += utf8(text_of(c)) + "\n";
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&all));
  return all;
}

// One run of the program from a scratch folder of its own.
class DesktopRun {
public:
  struct Options {
    std::string script;           // the double's script; empty: none
    bool loader = true;           // WebView2Loader.dll (the double) beside the program
    bool scratch_root = true;     // false: the machine's service and data, as the manager's service has
  };

  explicit DesktopRun(Options options) {
    app_ = scratch_.dir() / "app";
    fs::create_directories(app_);
    fs::copy_file(kBin / "mirvel-desktop.exe", app_ / "mirvel-desktop.exe");
    if (options.loader) fs::copy_file(kDouble, app_ / "WebView2Loader.dll");
    record_ = scratch_.dir() / "record.jsonl";
    auto env = scratch_.environment();
    env.set("LOCALAPPDATA", (scratch_.dir() / "local").string());
    fs::create_directories(scratch_.dir() / "local");
    env.set("MIRVEL_WEBVIEW2_DOUBLE_RECORD", record_.string());
    if (!options.script.empty()) {
      fs::path script = scratch_.dir() / "script.txt";
      std::ofstream(script, std::ios::binary) << options.script;
      env.set("MIRVEL_WEBVIEW2_DOUBLE_SCRIPT", script.string());
    }
    if (!options.scratch_root) env.unset("MIRVEL_ROOT");
    // Inherited steering of the browser, which the program must not pass on.
    env.set("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--remote-debugging-port=9222");
    env.set("WEBVIEW2_REMOTE_DEBUGGING_PORT", "9222");
    env.set("WEBVIEW2_USER_DATA_FOLDER", (scratch_.dir() / "elsewhere").string());
    env.set("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", (scratch_.dir() / "browser").string());
    env.set("WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "1");
    env.set("WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER", "pipe");
    std::vector<std::string> entries;
    for (const auto& [name, value] : env.with_prefix("")) entries.push_back(name + "=" + value);

    // Standard error goes to a file, not a pipe: wine's desktop process, which the program's
    // first window starts, inherits the program's streams and would hold a pipe open for good.
    err_file_ = scratch_.dir() / "stderr.txt";
    mirvel::platform::SpawnOptions o{mirvel::platform::Stdio::null_device, mirvel::platform::Stdio::null_device,
                                     mirvel::platform::Stdio::append_file, entries};
    o.output_file = err_file_;
    auto child = mirvel::platform::testing::system_processes().spawn(app_ / "mirvel-desktop.exe", {}, o);
    if (!child.ok()) {
      ADD_FAILURE() << "mirvel-desktop.exe did not start: " << child.error().joined();
      return;
    }
    child_.emplace(std::move(*child));
  }

  ~DesktopRun() {
    if (child_ && !exit_) (void)child_->kill_and_wait();
    mirvel::platform::testing::kill_processes_under(mirvel::platform::testing::system_processes(), scratch_.dir());
  }

  bool started() const { return child_.has_value(); }
  DWORD pid() const { return child_ ? child_->pid() : 0; }

  std::vector<Json> lines(const std::string& event = "") const {
    std::vector<Json> out;
    std::ifstream in(record_, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;  // a line being written
      if (event.empty() || j.value("event", "") == event) out.push_back(j);
    }
    return out;
  }

  // Waits for a record line of `event` that `match` accepts.
  std::optional<Json> wait_for(const std::string& event, std::function<bool(const Json&)> match = nullptr,
                               std::chrono::milliseconds limit = 30s) const {
    std::optional<Json> found;
    eventually(
        [&] {
          for (const Json& j : lines(event)) {
            if (!match || match(j)) {
              found = j;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  // The answer the program posted to the page for call `id`.
  std::optional<Json> answer(int id, std::chrono::milliseconds limit = 30s) const {
    auto line = wait_for("post-json", [id](const Json& j) {
      Json m = Json::parse(j.value("json", ""), nullptr, false);
      return m.is_object() && m.value("id", -1) == id;
    }, limit);
    if (!line) return std::nullopt;
    return Json::parse((*line)["json"].get<std::string>());
  }

  // The script ran to its end (or stopped at a timeout, which fails the test).
  bool script_done(std::chrono::milliseconds limit = 60s) {
    bool done = eventually([&] { return !lines("script-done").empty() || !lines("timeout").empty(); }, limit);
    for (const Json& t : lines("timeout")) ADD_FAILURE() << "the double's script timed out: " << t.dump();
    for (const Json& t : lines("script-error")) ADD_FAILURE() << "the double's script is wrong: " << t.dump();
    if (!done || !lines("timeout").empty()) {
      auto status = exit_status(0ms);
      ADD_FAILURE() << "the record:\n"
                    << read_file(record_) << "exit: " << (status ? std::to_string(*status) : "running")
                    << "\nstandard error:\n" << err() << "\napp.log:\n" << app_log();
    }
    return done && lines("timeout").empty();
  }

  // Every text the program sent the page (answers, events, scripts) that contains `part`.
  int sent_containing(const std::string& part) const {
    int n = 0;
    for (const Json& j : lines()) {
      std::string ev = j.value("event", "");
      std::string text = ev == "post-json" ? j.value("json", "") : ev == "execute-script" ? j.value("script", "")
                                                                   : ev == "post-string"  ? j.value("text", "")
                                                                                          : "";
      if (text.find(part) != std::string::npos) ++n;
    }
    return n;
  }

  HWND main_window() const {
    HWND found = nullptr;
    eventually([&] {
      auto w = windows_of(pid(), kMainWindowClass);
      if (w.empty()) return false;
      found = w.front();
      return true;
    });
    return found;
  }

  HWND tray_window() const {
    HWND found = nullptr;
    eventually([&] {
      auto w = windows_of(pid(), kTrayWindowClass);
      if (w.empty()) return false;
      found = w.front();
      return true;
    });
    return found;
  }

  // Opens the tray menu as a right click does and picks its item `n` (1: "Открыть Mirvel",
  // 2: "Выйти") with the keyboard.
  bool tray_menu_pick(int n) const {
    HWND tray = tray_window();
    if (!tray) return false;
    // Version 4 names where the right button went up in wParam.
    PostMessageW(tray, kTrayCallbackMessage, MAKEWPARAM(400, 400), MAKELPARAM(WM_CONTEXTMENU, kTrayIconId));
    HWND menu = nullptr;
    if (!eventually([&] {
          for (HWND w : windows_of(pid(), L"#32768")) {
            if (IsWindowVisible(w)) menu = w;
          }
          return menu != nullptr;
        })) {
      return false;
    }
    for (int i = 0; i < n; ++i) PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
    return eventually([&] { return !IsWindow(menu) || !IsWindowVisible(menu); });
  }

  // A left click on the tray icon: button down, then up.
  void tray_left_click() const {
    HWND tray = tray_window();
    PostMessageW(tray, kTrayCallbackMessage, 0, MAKELPARAM(WM_LBUTTONDOWN, kTrayIconId));
    PostMessageW(tray, kTrayCallbackMessage, 0, MAKELPARAM(WM_LBUTTONUP, kTrayIconId));
  }

  // Enter on the icon the keyboard focused; wParam names the icon's corner.
  void tray_key_select() const {
    PostMessageW(tray_window(), kTrayCallbackMessage, MAKEWPARAM(1200, 780), MAKELPARAM(NIN_KEYSELECT, kTrayIconId));
  }

  // Whether the notification area still holds the program's icon.
  bool tray_icon_present(HWND tray) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = tray;
    data.uID = kTrayIconId;
    data.uFlags = NIF_TIP;
    wcscpy(data.szTip, L"Mirvel");
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
  }

  // The exit status, once the program ended within `limit`.
  std::optional<int> exit_status(std::chrono::milliseconds limit = 30s) {
    if (exit_) return exit_;
    if (!child_) return std::nullopt;
    eventually([&] {
      auto st = child_->try_wait();
      if (st.ok() && st->has_value()) exit_ = (*st)->code;
      return exit_.has_value();
    }, limit);
    return exit_;
  }

  // What it wrote to standard error.
  std::string err() const { return read_file(err_file_); }

  // The program's app.log, wherever under its folders it keeps it; "" when there is none.
  std::string app_log() const {
    for (const auto& e : fs::recursive_directory_iterator(scratch_.dir())) {
      if (e.is_regular_file() && e.path().filename() == "app.log") return read_file(e.path());
    }
    return "";
  }

  const fs::path& scratch() const { return scratch_.dir(); }

private:
  mirvel::platform::ScratchRoot scratch_;
  fs::path app_, record_;
  fs::path err_file_;
  std::optional<mirvel::platform::ChildProcess> child_;
  std::optional<int> exit_;
};

// A call of the page as the bridge script posts it, with the load's token.
std::string call(int id, const std::string& cmd, const Json& args = Json::object(),
                 const std::string& token = "@TOKEN@") {
  return Json{{"cmd", cmd}, {"args", args}, {"token", token}, {"id", id}}.dump();
}

// The script's steps of a call and the wait for its answer.
std::string ask(int id, const std::string& cmd, const Json& args = Json::object()) {
  return "post " + call(id, cmd, args) + "\nwait-message \"id\":" + std::to_string(id) + "\n";
}

// The answer to call `id` of app_version.
Json version_answer(int id) { return Json{{"id", id}, {"ok", true}, {"value", "0.1.20"}}; }

// Ends a run through the tray's "Выйти" and checks that it ended well.
void quit_through_tray(DesktopRun& run) {
  HWND tray = run.tray_window();
  ASSERT_NE(tray, nullptr);
  EXPECT_TRUE(run.tray_icon_present(tray));
  ASSERT_TRUE(run.tray_menu_pick(2));
  EXPECT_EQ(run.exit_status(), 0);
  EXPECT_FALSE(run.tray_icon_present(tray)) << "the icon stayed in the notification area";
  auto live = run.lines("live-objects");
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live.back()["count"], 0) << "WebView2 objects the program never released";
}

TEST(DesktopWithDouble, ServesThePageFromTheEmbeddedFilesOnly) {
  DesktopRun run({.script =
                      "get /assets/missing.js\n"
                      "get /index\n"
                      "navigate https://example.com/\n"
                      "new-window https://example.com/popup\n"
                      "download http://mirvel.localhost/file.bin\n"
                      "permission camera\n"
                      "done\n"});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.script_done());

  // The web view as it was made: the per-user folder, no runtime folder of its own, and none
  // of the inherited WEBVIEW2_* steering.
  auto env = run.lines("environment-created");
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env[0]["browser_folder"], nullptr);
  EXPECT_EQ(env[0]["steering_variables"], Json::object());
  ASSERT_TRUE(env[0]["user_data_folder"].is_string());
  EXPECT_NE(env[0]["user_data_folder"].get<std::string>().find("one.mirvel.desktop"), std::string::npos)
      << env[0]["user_data_folder"];
  auto settings = run.lines("settings");
  ASSERT_FALSE(settings.empty());
  for (const char* off : {"AreDevToolsEnabled", "AreDefaultContextMenusEnabled", "IsStatusBarEnabled",
                          "IsZoomControlEnabled", "AreBrowserAcceleratorKeysEnabled"}) {
    EXPECT_EQ(settings.back().value(off, true), false) << off;
  }
  auto background = run.lines("default-background");
  ASSERT_FALSE(background.empty());
  EXPECT_EQ(background.back(), (Json{{"event", "default-background"}, {"r", 10}, {"g", 9}, {"b", 16}, {"a", 255},
                                     {"ms", background.back()["ms"]}}));

  // The start page: the page build's bytes with the completed policy.
  const auto files = page_files();
  const std::string index = read_file(files.at("/index.html"));
  const auto policy = expected_start_page_policy();
  auto responses = run.lines("response");
  ASSERT_EQ(responses.size(), 3u);
  for (size_t i : {0u, 1u, 2u}) {
    SCOPED_TRACE(responses[i]["uri"]);
    // "/", a missing script and "/index" all give the start page.
    EXPECT_EQ(responses[i]["status"], 200);
    EXPECT_EQ(responses[i]["body_sha256"], hex(sha256(index)));
    EXPECT_EQ(responses[i]["body_size"], index.size());
    EXPECT_TRUE(responses[i]["headers"].value("Content-Type", "").starts_with("text/html"))
        << responses[i]["headers"];
    EXPECT_EQ(directives(responses[i]["headers"].value("Content-Security-Policy", "")), policy)
        << responses[i]["headers"];
    EXPECT_FALSE(responses[i].contains("malformed_headers")) << responses[i];
  }
  EXPECT_EQ(responses[0]["uri"], kStart);
  EXPECT_EQ(responses[1]["uri"], "http://mirvel.localhost/assets/missing.js");

  // Nothing leaves the page's origin: another address is cancelled, a new window refused, a
  // download cancelled and a permission denied.
  auto navigations = run.lines("navigation-starting");
  ASSERT_EQ(navigations.size(), 2u);
  EXPECT_EQ(navigations[0]["cancelled"], false);
  EXPECT_EQ(navigations[1]["uri"], "https://example.com/");
  EXPECT_EQ(navigations[1]["cancelled"], true);
  EXPECT_TRUE(run.lines("unfiltered").empty());
  auto popup = run.lines("new-window");
  ASSERT_EQ(popup.size(), 1u);
  EXPECT_EQ(popup[0]["denied_or_no_window"], true);
  auto download = run.lines("download");
  ASSERT_EQ(download.size(), 1u);
  EXPECT_EQ(download[0]["cancelled"], true);
  auto permission = run.lines("permission");
  ASSERT_EQ(permission.size(), 1u);
  EXPECT_EQ(permission[0]["state"], "deny");
  EXPECT_TRUE(run.lines("wrong-thread").empty());

  quit_through_tray(run);
}

TEST(DesktopWithDouble, AnswersCallsOfItsOwnPageAndNoOtherMessage) {
  const std::string version = call(6, "app_version");
  DesktopRun run({.script =
                      "post " + call(1, "app_version") + "\n"
                      "wait-message \"id\":1\n"
                      "post " + call(2, "shell:fs.readFile", {{"path", "C:\\secret"}}) + "\n"
                      "wait-message \"id\":2\n"
                      // Another origin, one that only begins like ours, a subframe without the
                      // token, a wrong token and none at all: no answer.
                      "post-from https://example.com/ " + call(3, "app_version") + "\n"
                      "post-from http://mirvel.localhost.example.com/ " + call(3, "app_version") + "\n"
                      "post-from http://mirvel.localhost/frame.html " + call(3, "app_version", Json::object(), "") + "\n"
                      "post " + call(4, "app_version", Json::object(), "not-the-token") + "\n"
                      "post " + call(5, "app_version", Json::object(), "") + "\n"
                      "post-string app_version\n"
                      // As the bridge script sends it: the call as a JSON text.
                      "post " + Json(version).dump() + "\n"
                      "wait-message \"id\":6\n"
                      "done\n"});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.script_done());
  EXPECT_EQ(run.answer(1), (Json{{"id", 1}, {"ok", true}, {"value", "0.1.20"}}));
  EXPECT_EQ(run.answer(2), (Json{{"id", 2}, {"ok", false}, {"error", "shell:fs.readFile not allowed on window main"}}));
  EXPECT_EQ(run.answer(6), (Json{{"id", 6}, {"ok", true}, {"value", "0.1.20"}}));
  for (int refused : {3, 4, 5}) EXPECT_FALSE(run.answer(refused, 0ms)) << "call " << refused << " was answered";
  EXPECT_EQ(run.lines("post-json").size(), 3u);
  quit_through_tray(run);
}

TEST(DesktopWithDouble, ACloseIsRefusedAndTheTrayBringsTheWindowBack) {
  DesktopRun run({.script =
                      "post " + call(1, "shell:event.listen", {{"event", "mirvel://close-requested"}, {"handler", 7}}) +
                      "\n"
                      "wait-message \"id\":1\n"
                      // The page hides the window when it hears of the close, as the real one does.
                      "wait-message mirvel://close-requested\n"
                      "post " + call(2, "hide_window") + "\n"
                      "wait-message \"id\":2\n"
                      "done\n"});
  ASSERT_TRUE(run.started());
  HWND main = run.main_window();
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(run.answer(1));
  EXPECT_TRUE(IsWindowVisible(main));
  ShowWindow(main, SW_MINIMIZE);
  ASSERT_TRUE(eventually([&] { return IsIconic(main) != FALSE; }));
  PostMessageW(main, WM_CLOSE, 0, 0);
  ASSERT_TRUE(run.script_done());
  EXPECT_TRUE(IsWindow(main)) << "the close was not refused";
  EXPECT_TRUE(eventually([&] { return !IsWindowVisible(main); })) << "hide_window left the window shown";
  EXPECT_EQ(run.answer(2), (Json{{"id", 2}, {"ok", true}, {"value", nullptr}}));

  // "Открыть Mirvel": visible, restored and focused.
  ASSERT_TRUE(run.tray_menu_pick(1));
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(main) && !IsIconic(main); }));
  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  EXPECT_TRUE(eventually([&] {
    return GetGUIThreadInfo(GetWindowThreadProcessId(main, nullptr), &gui) && gui.hwndActive == main;
  })) << "the window was not made active";
  // A left click's release shows it too.
  ShowWindow(main, SW_HIDE);
  ASSERT_TRUE(eventually([&] { return !IsWindowVisible(main); }));
  run.tray_left_click();
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(main) != FALSE; }));
  // And so does the keyboard's selection of the icon.
  ShowWindow(main, SW_HIDE);
  ASSERT_TRUE(eventually([&] { return !IsWindowVisible(main); }));
  run.tray_key_select();
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(main) != FALSE; })) << "Enter on the icon did nothing";

  // Exactly one event for the one close request.
  EXPECT_EQ(run.sent_containing("mirvel://close-requested"), 1);
  quit_through_tray(run);
}

TEST(DesktopWithDouble, ARendererThatEndedOnceIsLoadedAgain) {
  DesktopRun run({.script =
                      "process-failed render-exited\n"
                      "reload-expected\n"
                      "post " + call(1, "app_version") + "\n"
                      "wait-message \"id\":1\n"
                      "done\n"});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.script_done());
  auto docs = run.lines("document-created");
  ASSERT_EQ(docs.size(), 2u);
  // The new load has a token of its own, and the bridge works with it.
  EXPECT_NE(docs[0]["token"], docs[1]["token"]);
  EXPECT_FALSE(docs[1]["token"].get<std::string>().empty());
  EXPECT_EQ(run.answer(1), (Json{{"id", 1}, {"ok", true}, {"value", "0.1.20"}}));
  EXPECT_NE(run.app_log().find("процесс страницы завершился"), std::string::npos) << run.app_log();
  quit_through_tray(run);
}

// The text of the program's visible message box titled "Mirvel", once it names the log; "" when
// none came within `limit`.
std::string given_up_message(const DesktopRun& run, std::chrono::milliseconds limit = 30s) {
  std::string message;
  eventually([&] {
    for (HWND w : windows_of(run.pid(), L"#32770")) {
      if (IsWindowVisible(w) && text_of(w) == L"Mirvel") message = child_texts(w);
    }
    return message.find("app.log") != std::string::npos;
  }, limit);
  return message.find("app.log") != std::string::npos ? message : "";
}

// The answers the page's documents took, as the bridge script reads them: document → id → answer.
std::map<int, std::map<int, Json>> settled(const DesktopRun& run) {
  std::map<int, std::map<int, Json>> out;
  for (const Json& j : run.lines("settled")) out[j["document"].get<int>()][j["id"].get<int>()] = j["answer"];
  return out;
}

int last_document(const DesktopRun& run) {
  auto docs = run.lines("document-created");
  return docs.empty() ? 0 : docs.back()["document"].get<int>();
}

TEST(DesktopWithDouble, FourRendererEndsInAMinuteGiveUpWithAMessageAndTheTrayGoesOn) {
  std::string script;
  for (int i = 0; i < 3; ++i) script += "process-failed render-exited\nreload-expected\n";
  script += "process-failed render-exited\ndone\n";
  DesktopRun run({.script = script});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.script_done());
  const std::string message = given_up_message(run);
  ASSERT_FALSE(message.empty()) << "no message naming the log";
  EXPECT_NE(message.find("Окно Mirvel не может показать свою страницу"), std::string::npos) << message;
  // No fifth load.
  EXPECT_EQ(run.lines("document-created").size(), 4u);

  HWND main = run.main_window();
  ShowWindow(main, SW_HIDE);
  ASSERT_TRUE(eventually([&] { return !IsWindowVisible(main); }));
  ASSERT_TRUE(run.tray_menu_pick(1));
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(main) != FALSE; }));
  quit_through_tray(run);
}

TEST(DesktopWithDouble, AnUnresponsivePageIsReloadedOnceAfterTheHangLimitAndNotCountedAsACrash) {
  std::string script = "timeout-ms 30000\nprocess-failed render-unresponsive\nreload-expected\n";
  // Three ends after the hang: with the hang counted, the third would give up.
  for (int i = 0; i < 3; ++i) script += "process-failed render-exited\nreload-expected\n";
  script += "post " + call(1, "app_version") + "\nwait-message \"id\":1\ndone\n";
  DesktopRun run({.script = script});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.script_done(90s));
  auto failed = run.lines("process-failed");
  auto reloads = run.lines("navigation-starting");
  ASSERT_EQ(failed.size(), 4u);
  ASSERT_EQ(reloads.size(), 5u);  // the first load, the one after the hang, three after the ends
  const int waited = reloads[1]["ms"].get<int>() - failed[0]["ms"].get<int>();
  EXPECT_GE(waited, 4000) << "reloaded " << waited << " ms after the hang";
  EXPECT_TRUE(windows_of(run.pid(), L"#32770").empty()) << "the hang was counted as a crash";
  EXPECT_EQ(run.answer(1), (Json{{"id", 1}, {"ok", true}, {"value", "0.1.20"}}));
  quit_through_tray(run);
}

// The ended browser's processes hold the user data folder a moment longer: the new environment
// is made once the runtime says they let it go (also when it says so before the shell let the
// ended objects go), or, where it does not say, once after a delay.
TEST(DesktopWithDouble, ABrowserProcessGoneGivesANewEnvironmentAndThePageAgain) {
  for (const char* how : {"", " silent", " at-once"}) {
    SCOPED_TRACE(std::string("browser-exited") + how);
    DesktopRun run({.script = "process-failed browser-exited" + std::string(how) + "\nreload-expected\n" +
                              ask(1, "app_version") + "done\n"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.script_done());
    EXPECT_TRUE(run.lines("environment-refused").empty()) << "the new environment came before the folder was free";
    auto exited = run.lines("browser-process-exited");
    auto env = run.lines("environment-created");
    ASSERT_EQ(exited.size(), 1u);
    ASSERT_EQ(env.size(), 2u);
    EXPECT_GE(env[1]["ms"].get<int>(), exited[0]["ms"].get<int>());
    // Only where the runtime never said so did the shell wait out its delay.
    EXPECT_EQ(run.app_log().find("не сообщил") != std::string::npos, std::string(how) == " silent") << run.app_log();
    EXPECT_EQ(env[1]["n"], 2);
    EXPECT_EQ(env[1]["user_data_folder"], env[0]["user_data_folder"]);
    EXPECT_EQ(run.lines("controller-created").size(), 2u);
    EXPECT_EQ(run.lines("close").size(), 1u) << "the dead controller was not closed";
    auto responses = run.lines("response");
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[1]["uri"], kStart);
    EXPECT_EQ(responses[1]["status"], 200);
    EXPECT_EQ(run.answer(1), version_answer(1));
    EXPECT_TRUE(run.lines("wrong-thread").empty());
    quit_through_tray(run);
  }
}

// Every document counts its call ids from 1: an answer that reached the next document would
// settle that document's call of the same id. A call in flight (the file dialog, open until
// the person answers) across each way the page is replaced: its answer goes nowhere, and the
// new document's call of the same id gets its own.
TEST(DesktopWithDouble, AnAnswerReachesOnlyTheDocumentThatAsked) {
  struct Case {
    const char* name;
    const char* replaced;  // the double's steps that replace the document
  };
  const Case cases[] = {
      {"a renderer's end", "process-failed render-exited\nreload-expected\n"},
      {"the reload after a hang", "process-failed render-unresponsive\nreload-expected\n"},
      {"the page's own reload", "reload\n"},
      {"a browser process's end", "process-failed browser-exited\nreload-expected\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopRun run({.script = "timeout-ms 30000\n"
                              "post " + call(1, "shell:dialog.open", {{"options", {{"title", "Mirvel"}}}}) + "\n"
                              "dialog-shown\n" +
                              std::string(c.replaced) +
                              ask(1, "app_version") +
                              // The old document's call ends now; the next call's answer comes
                              // after its answer would have.
                              "dialog-cancel\n" + ask(2, "app_version") + "done\n"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.script_done(90s));
    const int document = last_document(run);
    ASSERT_GE(document, 2);
    auto answers = settled(run);
    EXPECT_EQ(answers[document][1], version_answer(1));
    EXPECT_EQ(answers[document][2], version_answer(2));
    for (const Json& stray : run.lines("stray-answer")) ADD_FAILURE() << "an answer reached another document: " << stray;
    EXPECT_EQ(run.sent_containing("\"value\":null"), 0) << "the ended document's answer was posted";
    quit_through_tray(run);
  }
}

// A listener belongs to the document that registered it: after the page's own reload only the
// new document's listener hears the event, once.
TEST(DesktopWithDouble, AnEventReachesOnlyTheListenersOfTheCurrentDocument) {
  const Json listen{{"event", "mirvel://close-requested"}, {"handler", 7}};
  DesktopRun run({.script = ask(1, "shell:event.listen", listen) + "reload\n" + ask(1, "shell:event.listen", listen) +
                            "wait-message mirvel://close-requested\ndone\n"});
  ASSERT_TRUE(run.started());
  HWND main = run.main_window();
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(eventually([&] { return settled(run)[2].count(1) != 0; }));
  PostMessageW(main, WM_CLOSE, 0, 0);
  ASSERT_TRUE(run.script_done());
  EXPECT_TRUE(mirvel::platform::testing::nothing_happens_for(
      1s, [&] { return run.sent_containing("mirvel://close-requested") > 1; }));
  EXPECT_EQ(run.sent_containing("mirvel://close-requested"), 1);
  quit_through_tray(run);
}

// The runtime does not order web messages with its other events: the new document's first
// call may come before ContentLoading, and it is answered.
TEST(DesktopWithDouble, AFirstCallBeforeContentLoadingIsAnswered) {
  struct Case {
    const char* name;
    const char* replaced;
  };
  const Case cases[] = {
      {"the page's own reload", "reload\n"},
      {"the shell's reload after a renderer's end", "process-failed render-exited\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopRun run({.script = "post-first " + call(1, "app_version") + "\n" + std::string(c.replaced) +
                              "wait-message \"id\":1\n"
                              "done\n"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.script_done());
    const int document = last_document(run);
    ASSERT_EQ(document, 2);
    // The call came first, ContentLoading after it.
    auto messages = run.lines("message");
    auto loading = run.lines("content-loading");
    ASSERT_FALSE(messages.empty());
    ASSERT_EQ(loading.size(), 2u);
    EXPECT_EQ(messages.front()["document"], document);
    EXPECT_LT(messages.front()["ms"].get<int>(), loading.back()["ms"].get<int>() + 1);
    EXPECT_EQ(settled(run)[document][1], version_answer(1));
    quit_through_tray(run);
  }
}

// While the renderer hangs the runtime says so every few seconds, and a reload of the same
// origin stays in that process: after the one reload, the web view is made anew.
TEST(DesktopWithDouble, AHangThatOutlivesItsReloadMakesTheWebViewAgain) {
  DesktopRun run({.script = "timeout-ms 30000\n"
                            "hang 1000\n"
                            "reload-expected\n"
                            "reload-expected\n" +
                            ask(1, "app_version") + "done\n"});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.script_done(90s));
  EXPECT_EQ(run.lines("controller-created").size(), 2u);
  EXPECT_EQ(run.lines("close").size(), 1u) << "the hung web view was not closed";
  EXPECT_EQ(run.answer(1), version_answer(1));
  EXPECT_NE(run.app_log().find("не отвечает и после перезагрузки"), std::string::npos) << run.app_log();
  EXPECT_TRUE(windows_of(run.pid(), L"#32770").empty()) << "one hang after a reload gave up";
  quit_through_tray(run);
}

// A page that hangs in every new web view counts toward the give-up rule: the message naming
// app.log, no endless reloads.
TEST(DesktopWithDouble, AHangInEveryNewWebViewGivesUpWithAMessage) {
  DesktopRun run({.script = "timeout-ms 30000\nhang 1000\nhang-new-views 1000\ndone\n"});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.script_done());
  const std::string message = given_up_message(run, 60s);
  ASSERT_FALSE(message.empty()) << "no message naming the log\n" << run.app_log();
  EXPECT_NE(message.find("Окно Mirvel не может показать свою страницу"), std::string::npos) << message;
  // The reload after the hang, then a new web view for each of the first three hangs after it;
  // the fourth gives up.
  EXPECT_EQ(run.lines("controller-created").size(), 4u);
  const size_t loads = run.lines("navigation-starting").size();
  EXPECT_EQ(loads, 5u);
  EXPECT_TRUE(mirvel::platform::testing::nothing_happens_for(
      3s, [&] { return run.lines("navigation-starting").size() != loads; }))
      << "the page was loaded again after the shell gave up";
  quit_through_tray(run);
}

// Start-up failures end with 101 and the shell's message on standard error and in app.log.
TEST(DesktopWithDouble, StartUpFailuresEndWith101AndSayWhy) {
  struct Case {
    const char* name;
    bool loader;
    const char* script;
  };
  const Case cases[] = {
      {"no WebView2Loader.dll", false, ""},
      {"no runtime", true, "no-runtime\n"},
      {"the environment fails", true, "fail-environment 0x80004005\n"},
      {"the controller fails", true, "fail-controller 0x80004005\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopRun run({.script = c.script, .loader = c.loader});
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.exit_status(), 101);
    std::string err = run.err();
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    ASSERT_FALSE(err.empty());
    // The last line of standard error stands in app.log as well.
    std::string last = err.substr(err.find_last_of('\n') == std::string::npos ? 0 : err.find_last_of('\n') + 1);
    EXPECT_NE(run.app_log().find(last), std::string::npos) << "app.log:\n" << run.app_log() << "\nstderr:\n" << err;
    EXPECT_TRUE(windows_of(run.pid(), kTrayWindowClass).empty());
  }
}

// The service installed in wine's service manager from a folder of its own, with the cores'
// doubles beside it; the manager's service keeps the machine's data folder and pipe, so these
// cases run one at a time with the service's own.
class DesktopWithService : public ::testing::Test {
protected:
  void SetUp() override {
    env_ = mirvel::platform::make_system_env(mirvel::platform::ProcessEnvironment::of_this_process());
    data_ = env_->paths().machine_data_dir();
    std::error_code ec;
    if (fs::exists(data_, ec) && !mirvel::platform::testing::runs_under_wine()) {
      GTEST_SKIP() << "this machine has Mirvel's data: " << data_;
    }
    install_ = scratch_.dir() / "install dir";
    fs::create_directories(install_);
    fs::copy_file(kBin / "mirvel-service.exe", install_ / "mirvel-service.exe");
    fs::copy_file(kBin / "fake-xray.exe", install_ / mirvel::service::xray_file_name());
    fs::copy_file(kBin / "fake-sing-box.exe", install_ / mirvel::service::singbox_file_name());
    // One left by a run that ended half-way goes first.
    (void)mirvel::platform::testing::run_program(install_ / "mirvel-service.exe", {"uninstall"});
    fs::remove_all(data_, ec);
    auto installed = mirvel::platform::testing::run_program(install_ / "mirvel-service.exe", {"install"});
    ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
    installed_ = true;
  }
  void TearDown() override {
    if (!installed_) return;
    auto removed = mirvel::platform::testing::run_program(install_ / "mirvel-service.exe", {"uninstall"});
    EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
    mirvel::platform::testing::kill_processes_under(mirvel::platform::testing::system_processes(), scratch_.dir());
    std::error_code ec;
    fs::remove_all(data_, ec);
  }

  mirvel::platform::ScratchRoot scratch_;
  std::unique_ptr<mirvel::platform::Env> env_;
  fs::path data_, install_;
  bool installed_ = false;
};

TEST_F(DesktopWithService, VpnStatusAsksTheServiceInTheManager) {
  DesktopRun run({.script = "post " + call(1, "vpn_status") + "\nwait-message \"id\":1\ndone\n",
                  .scratch_root = false});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.script_done());
  EXPECT_EQ(run.answer(1), (Json{{"id", 1}, {"ok", true}, {"value", {{"state", "disconnected"}}}}));
  quit_through_tray(run);
}

}  // namespace
