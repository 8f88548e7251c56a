// The opener and the file dialog of the Windows shell: which addresses reach the shell's "open",
// how, and the open-file dialog answered as a person would (the tests that show it need a
// display: MIRVEL_TEST_DISPLAY_TESTS).

#include "shell/page_facilities_windows.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/backend_windows.h"
#include "platform/testing/eventually.h"
#include "platform/testing/fake_processes.h"
#include "platform/testing/scratch_root.h"
#include "platform/wide_text_windows.h"
#include "shell/tests/fake_window.h"

namespace mirvel::shell {
namespace {

namespace fs = std::filesystem;
using testing::FakeWindow;


struct Answer {
  bool ok = false;
  std::string value;
};

PageAnswer into(std::optional<Answer>& out) {
  return [&out](bool ok, std::string value) { out = Answer{ok, std::move(value)}; };
}

TEST(WindowsOpener, OnlyPlainHttpsMailAndPhoneAddressesAreOpened) {
  struct Case {
    std::string url;
    bool opened;
  } cases[] = {
      {"https://pay.example/x?a=1&b=%20#f", true},
      {"mailto:a@b.example", true},
      {"tel:+70000000000", true},
      {"https://", false},
      {"http://pay.example/", false},
      {"HTTPS://pay.example/", false},  // the scheme as it stands, as the access list reads it
      {"file:///C:/Windows/System32/calc.exe", false},
      {"C:\\Windows\\System32\\calc.exe", false},
      {"calc.exe", false},
      {"https://pay.example/ x", false},
      {"https://pay.example/\"x", false},
      {"https://pay.example/\tx", false},
      {"https://pay.example/\nx", false},
      {"", false},
  };
  auto system = platform::windows_backend::make_processes();
  platform::testing::FakeProcesses processes(*system);
  auto facilities = windows_page_facilities(processes, nullptr);
  FakeWindow window{"main"};
  size_t expected_calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(opener_may_open(c.url), c.opened);
    std::optional<Answer> answer;
    facilities->open_url(window, c.url, into(answer));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.opened) << answer->value;
    if (!c.opened) continue;
    ++expected_calls;
    EXPECT_EQ(answer->value, "null");
    ASSERT_EQ(processes.shell_requests().size(), expected_calls);
    const platform::ShellExecuteRequest r = processes.shell_requests().back();
    EXPECT_EQ(r.verb, "open");
    EXPECT_EQ(r.file.wstring(), platform::wide_text(c.url));
    EXPECT_EQ(r.parameters, "");
  }
  EXPECT_EQ(processes.shell_requests().size(), expected_calls);
}

TEST(WindowsOpener, AFailedStartIsAnsweredWithTheShellsCode) {
  auto system = platform::windows_backend::make_processes();
  platform::testing::FakeProcesses processes(*system);
  processes.set_shell_answer(platform::kShellFileNotFound);
  auto facilities = windows_page_facilities(processes, nullptr);
  FakeWindow window{"main"};
  std::optional<Answer> answer;
  facilities->open_url(window, "https://pay.example/", into(answer));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, "\"не удалось открыть адрес: ошибка оболочки 2\"");
}

// The process's dialog once it is shown, or nullptr.
HWND shown_dialog() {
  struct Search {
    DWORD pid = ::GetCurrentProcessId();
    HWND found = nullptr;
  } search;
  ::EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD pid = 0;
        ::GetWindowThreadProcessId(w, &pid);
        wchar_t cls[32] = {};
        ::GetClassNameW(w, cls, 32);
        if (pid == s->pid && std::wstring(cls) == L"#32770" && ::IsWindowVisible(w)) {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

class WindowsFileDialog : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::getenv("MIRVEL_TEST_DISPLAY_TESTS") == nullptr) GTEST_SKIP() << "needs a display";
  }
  // Shows the dialog with `options` while `person` answers it from another thread. Both run on
  // a desktop of the test's own, whose windows go to the test's display: wine's default desktop
  // may belong to a program started without one.
  Answer show(const nlohmann::json& options, std::function<void(HWND dialog)> person) {
    const std::wstring name = L"mirvel-dialog-test-" + std::to_wstring(::GetCurrentProcessId());
    HDESK desktop = ::CreateDesktopW(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    if (!desktop) return Answer{false, "no desktop: " + std::to_string(::GetLastError())};
    auto system = platform::windows_backend::make_processes();
    auto facilities = windows_page_facilities(*system, nullptr);
    std::atomic<bool> done{false};
    std::thread answering([&] {
      ::SetThreadDesktop(desktop);
      HWND dialog = nullptr;
      platform::testing::eventually([&] { return done || (dialog = shown_dialog()) != nullptr; });
      if (!dialog) return;
      person(dialog);
      // A dialog still shown after the person's answer is closed, so a failed test ends.
      if (!platform::testing::eventually([&] { return done.load(); }, std::chrono::seconds(10))) {
        ::PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
      }
    });
    std::optional<Answer> answer;
    // A thread of its own: a thread that has windows already cannot change its desktop.
    std::thread showing([&] {
      if (!::SetThreadDesktop(desktop)) {
        answer = Answer{false, "desktop not taken: " + std::to_string(::GetLastError())};
      } else {
        FakeWindow window{"main"};
        auto read = json::parse(options.dump());
        facilities->open_file(window, read_file_dialog_options(read.value().root()), into(answer));
      }
      done = true;
    });
    showing.join();
    answering.join();
    ::CloseDesktop(desktop);
    return answer.value_or(Answer{false, "no answer"});
  }
  platform::ScratchRoot root_;
};

TEST_F(WindowsFileDialog, ACancelledDialogAnswersNull) {
  const nlohmann::json options = {{"title", "Выберите программу"},
                                  {"filters", {{{"name", "Программы"}, {"extensions", {"exe"}}}}}};
  std::wstring title;
  Answer a = show(options, [&title](HWND dialog) {
    wchar_t text[64] = {};
    ::GetWindowTextW(dialog, text, 64);
    title = text;
    ::PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  });
  EXPECT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, "null");
  EXPECT_EQ(title, L"Выберите программу");
}

TEST_F(WindowsFileDialog, TheChosenFileIsAnsweredWithItsPath) {
  const fs::path chosen = root_.dir() / L"Программа один.exe";
  std::ofstream(chosen) << "MZ";
  Answer a = show({{"filters", {{{"name", "Программы"}, {"extensions", {"exe"}}}}}}, [&chosen](HWND dialog) {
    // The file name box, then OK, as a person would type it.
    HWND edit = nullptr;
    platform::testing::eventually([&] {
      ::EnumChildWindows(
          dialog,
          [](HWND w, LPARAM p) -> BOOL {
            wchar_t cls[16] = {};
            ::GetClassNameW(w, cls, 16);
            if (std::wstring(cls) != L"Edit" || !::IsWindowVisible(w)) return TRUE;
            *reinterpret_cast<HWND*>(p) = w;
            return FALSE;
          },
          reinterpret_cast<LPARAM>(&edit));
      return edit != nullptr;
    });
    ASSERT_NE(edit, nullptr);
    ::SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(chosen.c_str()));
    ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
  });
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(nlohmann::json::parse(a.value).get<std::string>(), platform::utf8_text(chosen.wstring()));
}

}  // namespace
}  // namespace mirvel::shell
