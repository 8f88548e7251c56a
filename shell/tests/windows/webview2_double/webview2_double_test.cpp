// The double driven directly, as a program drives the runtime: what it promises (later calls on
// the creating thread, the wrong-thread answer, the start-script rule, the record, no object left
// alive) is what the program's scenario tests lean on.

#include <windows.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <webview2_uuids.h>

#include "shell/com_handler_windows.h"
#include "shell/com_ptr_windows.h"

namespace {

using Json = nlohmann::json;
using mirvel::shell::ComPtr;
using mirvel::shell::make_handler;


// Runs the thread's message loop until `done` holds or 10 s passed.
bool pump_until(const std::function<bool()>& done) {
  // The clock is read only between rounds of dispatching, so the limit ends a wait for something
  // that never comes; it can't interrupt a handler that blocks.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    MSG msg;
    // Completions and events reach the test as messages to the double's window on this thread, so
    // they run inside DispatchMessageW. What a handler writes to captured variables therefore
    // needs no lock. The queue is emptied before `done` is asked again.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) break;
    // With no handles to wait for, this wakes on new input or after 50 ms. The cap matters because
    // many conditions read the record file, and a new line there wakes nothing by itself.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
  return true;
}

using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// Fixture for one test: a directory with the record and script, a parent window, the loaded DLL
// and the three interfaces a program holds. The usual order is script(), open(), serve(), a
// navigation, then close(). script() comes before the DLL is loaded, and close() before TearDown
// unloads it.
class DoubleTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side from sharing a record.
    dir_ = std::filesystem::temp_directory_path() /
        ("webview2-double-" + std::to_string(GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The record is appended to, so lines left by an earlier run with the same process id would be
    // counted as this test's own.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    record_ = dir_ / "record.jsonl";
    SetEnvironmentVariableW(L"MIRVEL_WEBVIEW2_DOUBLE_RECORD", record_.wstring().c_str());
    // Environment variables belong to the whole process, so a script set by an earlier test would
    // still steer this one.
    SetEnvironmentVariableW(L"MIRVEL_WEBVIEW2_DOUBLE_SCRIPT", nullptr);
    parent_ = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 100, 100, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(parent_, nullptr);
  }
  void TearDown() override {
    if (parent_) DestroyWindow(parent_);
    // Unloading makes DllMain write its detach line, so it has to come before the directory
    // holding the record is removed.
    unload();
    // With an error code the removal reports failure instead of throwing, so a file still in use
    // can't fail a test that has passed.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void script(const std::string& text) {
    auto path = dir_ / "script.txt";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // variable names it.
    std::ofstream(path) << text;
    SetEnvironmentVariableW(L"MIRVEL_WEBVIEW2_DOUBLE_SCRIPT", path.wstring().c_str());
  }

  void load() {
    std::wstring path;
    // Turns a build path such as C:/out/x.dll into C:\out\x.dll, the separator LoadLibraryW
    // expects. Widening one char at a time is right only for ASCII paths.
    for (const char* c = MIRVEL_WEBVIEW2_DOUBLE_DLL; *c; ++c) path += static_cast<wchar_t>(*c == '/' ? '\\' : *c);
    dll_ = LoadLibraryW(path.c_str());
    ASSERT_NE(dll_, nullptr) << GetLastError();
    create_ = reinterpret_cast<CreateEnvironment>(
        reinterpret_cast<void*>(GetProcAddress(dll_, "CreateCoreWebView2EnvironmentWithOptions")));
    ASSERT_NE(create_, nullptr);
  }
  // Clearing the handle lets TearDown call this again after a test has already unloaded. `create_`
  // keeps its old value, so load() must run before it is used again.
  void unload() {
    if (dll_) FreeLibrary(dll_);
    dll_ = nullptr;
  }

  // Reads the whole record anew on each call, so a condition given to pump_until sees lines
  // written since the last look. An empty name returns every line, and a record that doesn't exist
  // yet gives an empty list.
  std::vector<Json> lines(const std::string& event = "") const {
    std::vector<Json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line);
      if (event.empty() || j.value("event", "") == event) out.push_back(j);
    }
    return out;
  }

  // An environment, controller and web view made as a program makes them.
  void open() {
    load();
    bool env_done = false;
    DWORD env_thread = 0;
    // The lambda holds references to locals of open(), which is sound because open() pumps until
    // the completion has run before it goes on.
    auto on_env = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [&](HRESULT hr, ICoreWebView2Environment* env) {
          EXPECT_EQ(hr, S_OK);
          env_thread = GetCurrentThreadId();
          // COM only lends an argument for the length of the call, so `env_` must hold a reference
          // of its own to outlast the handler.
          env_ = ComPtr<ICoreWebView2Environment>::share(env);
          env_done = true;
          return S_OK;
        });
    ASSERT_EQ(create_(nullptr, L"C:\\data", nullptr, on_env.get()), S_OK);
    // No message has been dispatched since the call, so a flag set by now could only come from a
    // completion run inside it.
    EXPECT_FALSE(env_done) << "the completion ran inside the call";
    ASSERT_TRUE(pump_until([&] { return env_done; }));
    EXPECT_EQ(env_thread, GetCurrentThreadId());
    ASSERT_TRUE(env_);

    bool controller_done = false;
    auto on_controller = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        [&](HRESULT hr, ICoreWebView2Controller* controller) {
          EXPECT_EQ(hr, S_OK);
          controller_ = ComPtr<ICoreWebView2Controller>::share(controller);
          controller_done = true;
          return S_OK;
        });
    ASSERT_EQ(env_->CreateCoreWebView2Controller(parent_, on_controller.get()), S_OK);
    EXPECT_FALSE(controller_done);
    ASSERT_TRUE(pump_until([&] { return controller_done; }));
    ASSERT_TRUE(controller_);
    ASSERT_EQ(controller_->get_CoreWebView2(view_.put()), S_OK);
  }

  // The page's origin served: "index" for /, 404 for the rest.
  void serve() {
    ASSERT_EQ(view_->AddWebResourceRequestedFilter(L"http://mirvel.localhost/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL), S_OK);
    // The local pointer ends with serve(), and from then on the view's subscription keeps the
    // handler alive. The captured `this` stays valid because close() drops the view while the
    // fixture still exists.
    auto on_request = make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
          ComPtr<ICoreWebView2WebResourceRequest> request;
          args->get_Request(request.put());
          LPWSTR uri = nullptr;
          request->get_Uri(&uri);
          bool index = std::wstring(uri) == L"http://mirvel.localhost/";
          CoTaskMemFree(uri);
          static const char body[] = "<html>index</html>";
          ComPtr<IStream> stream;
          // SHCreateMemStream returns a stream that already carries one reference, which is
          // adopted rather than added to. The size leaves out the literal's closing zero: 6 + 5 +
          // 7 = 18 bytes for the index, and 0 for the 404.
          stream = ComPtr<IStream>::adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>(body), index ? sizeof body - 1 : 0));
          ComPtr<ICoreWebView2WebResourceResponse> response;
          // The index headers name X-Test twice in different letter case, so the record must join
          // them under the first spelling as "one, two".
          env_->CreateWebResourceResponse(stream.get(), index ? 200 : 404, index ? L"OK" : L"Not Found",
              index ? L"Content-Type: text/html\r\nX-Test: one\r\nx-test: two" : L"Content-Type: text/plain",
              response.put());
          args->put_Response(response.get());
          return S_OK;
        });
    EventRegistrationToken token{};
    ASSERT_EQ(view_->add_WebResourceRequested(on_request.get(), &token), S_OK);
  }

  // Counts the completed navigations before starting, so lines from earlier loads don't end the
  // wait. A navigation that fails also writes such a line, so returning here doesn't prove that
  // the page loaded.
  void navigate_and_wait(const wchar_t* uri) {
    size_t before = lines("navigation-completed").size();
    ASSERT_EQ(view_->Navigate(uri), S_OK);
    ASSERT_TRUE(pump_until([&] { return lines("navigation-completed").size() > before; }));
  }

  // The environment goes last because dropping its final reference makes the double write its
  // count of live objects, and by then the view and controller should be gone. Null pointers are
  // passed over, so this also works after an incomplete open().
  void close() {
    if (controller_) controller_->Close();
    view_.reset();
    controller_.reset();
    env_.reset();
  }

  std::filesystem::path dir_;
  std::filesystem::path record_;
  HWND parent_ = nullptr;
  HMODULE dll_ = nullptr;
  CreateEnvironment create_ = nullptr;
  ComPtr<ICoreWebView2Environment> env_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
};

TEST_F(DoubleTest, ServesThroughTheFilterAndLeavesNothingAlive) {
  script("get /missing\ndone\n");
  open();
  serve();
  navigate_and_wait(L"http://mirvel.localhost/");
  // The step `get /missing` runs after the page has loaded, so its response may not be recorded
  // when navigate_and_wait returns. Waiting for the script's end makes the count of two reliable.
  ASSERT_TRUE(pump_until([&] { return !lines("script-done").empty(); }));
  auto responses = lines("response");
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0]["uri"], "http://mirvel.localhost/");
  EXPECT_EQ(responses[0]["status"], 200);
  EXPECT_EQ(responses[0]["reason"], "OK");
  EXPECT_EQ(responses[0]["headers"]["Content-Type"], "text/html");
  EXPECT_EQ(responses[0]["headers"]["X-Test"], "one, two");
  EXPECT_EQ(responses[0]["body_size"], 18);
  // The digest and the size of 18 belong to the body literal in serve(); changing that text means
  // changing both.
  EXPECT_EQ(responses[0]["body_sha256"], "03177744232ae062e284caf9ef78e6b5816c6e64786a6d010879e4d1c70d30c1");
  EXPECT_EQ(responses[1]["uri"], "http://mirvel.localhost/missing");
  EXPECT_EQ(responses[1]["status"], 404);
  // Another origin is not the filter's.
  navigate_and_wait(L"https://example.invalid/");
  EXPECT_EQ(lines("unfiltered").size(), 1u);

  close();
  auto live = lines("live-objects");
  ASSERT_FALSE(live.empty());
  // The DLL is still loaded, so the last line here is the one written when close() released the
  // environment, not the one from detaching.
  EXPECT_EQ(live.back()["count"], 0);
}

TEST_F(DoubleTest, AStartScriptAppliesOnlyToNavigationsAfterItsCompletion) {
  open();
  serve();
  bool added = false;
  auto on_added = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      [&](HRESULT hr, LPCWSTR) {
        EXPECT_EQ(hr, S_OK);
        added = true;
        return S_OK;
      });
  // The completion is only queued here. The first navigation is asked for before any message is
  // dispatched, so its document gets 0 scripts and an empty token. Pumping for that load also runs
  // the completion, so the second document gets 1 script and "abc".
  ASSERT_EQ(view_->AddScriptToExecuteOnDocumentCreated(L"const token = 'abc';", on_added.get()), S_OK);
  EXPECT_FALSE(added);
  // Too early: this navigation started before the completion.
  navigate_and_wait(L"http://mirvel.localhost/");
  ASSERT_TRUE(added);
  navigate_and_wait(L"http://mirvel.localhost/");
  auto docs = lines("document-created");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0]["scripts"], 0);
  EXPECT_EQ(docs[0]["token"], "");
  EXPECT_EQ(docs[1]["scripts"], 1);
  EXPECT_EQ(docs[1]["token"], "abc");
  close();
}

TEST_F(DoubleTest, CallsFromAnotherThreadAreRefused) {
  open();
  HRESULT navigate = S_OK, post = S_OK, bounds = S_OK, visible = S_OK;
  // join() blocks the creating thread without a message loop. Each refusal must therefore be
  // answered on the calling thread; a call handed over to the creating thread would never return.
  // Joining also makes the four results safe to read.
  std::thread([&] {
    navigate = view_->Navigate(L"http://mirvel.localhost/");
    post = view_->PostWebMessageAsJson(L"{}");
    bounds = controller_->put_Bounds(RECT{0, 0, 10, 10});
    visible = controller_->put_IsVisible(TRUE);
  }).join();
  EXPECT_EQ(navigate, RPC_E_WRONG_THREAD);
  EXPECT_EQ(post, RPC_E_WRONG_THREAD);
  EXPECT_EQ(bounds, RPC_E_WRONG_THREAD);
  EXPECT_EQ(visible, RPC_E_WRONG_THREAD);
  auto wrong = lines("wrong-thread");
  // One thread makes the four calls in turn, so the lines stand in call order and can be checked
  // by index.
  ASSERT_EQ(wrong.size(), 4u);
  EXPECT_EQ(wrong[0]["method"], "Navigate");
  EXPECT_EQ(wrong[1]["method"], "PostWebMessageAsJson");
  // The same calls on the creating thread are taken.
  EXPECT_EQ(controller_->put_Bounds(RECT{0, 0, 10, 10}), S_OK);
  EXPECT_EQ(view_->PostWebMessageAsJson(L"{}"), S_OK);
  close();
}

TEST_F(DoubleTest, TheScriptPostsWithTheLoadsTokenAndWaitsForTheAnswer) {
  script(
      "# the page asks, the program answers\n"
      "post {\"cmd\":\"ping\",\"token\":\"@TOKEN@\"}\n"
      "post-from http://other.example/ {\"cmd\":\"ping\"}\n"
      "post-string plain\n"
      "wait-message \"pong\"\n"
      "done\n");
  open();
  serve();
  std::vector<std::string> seen;
  auto on_message = make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
      [&](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
        LPWSTR source = nullptr, json = nullptr, text = nullptr;
        args->get_Source(&source);
        args->get_WebMessageAsJson(&json);
        // For the two messages that are JSON objects this fails and `text` stays null, so the line
        // shows "-" instead. CoTaskMemFree accepts null.
        HRESULT as_string = args->TryGetWebMessageAsString(&text);
        std::wstring line = std::wstring(source) + L" " + json + L" " + (SUCCEEDED(as_string) ? text : L"-");
        seen.push_back(std::string(line.begin(), line.end()));
        CoTaskMemFree(source);
        CoTaskMemFree(json);
        CoTaskMemFree(text);
        // Answers once, on the third message, so all three posts have arrived before `wait-message
        // "pong"` can match. The quotes are part of the text sought, and {"pong":1} contains them.
        if (seen.size() == 3) sender->PostWebMessageAsJson(L"{\"pong\":1}");
        return S_OK;
      });
  EventRegistrationToken token{};
  ASSERT_EQ(view_->add_WebMessageReceived(on_message.get(), &token), S_OK);
  // Navigating from inside the completion makes the very first document carry the script, so
  // @TOKEN@ in the posted message becomes tok-1.
  auto on_added = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      [&](HRESULT, LPCWSTR) {
        view_->Navigate(L"http://mirvel.localhost/");
        return S_OK;
      });
  ASSERT_EQ(view_->AddScriptToExecuteOnDocumentCreated(L"const token = 'tok-1';", on_added.get()), S_OK);
  // Also stops at a timeout line, since a script that gave up never reaches `done`; the next check
  // tells the two endings apart.
  ASSERT_TRUE(pump_until([&] { return !lines("script-done").empty() || !lines("timeout").empty(); }));
  EXPECT_TRUE(lines("timeout").empty());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "http://mirvel.localhost/ {\"cmd\":\"ping\",\"token\":\"tok-1\"} -");
  EXPECT_EQ(seen[1], "http://other.example/ {\"cmd\":\"ping\"} -");
  // The same message in both forms: as JSON the string keeps its quotes, as text it has none.
  EXPECT_EQ(seen[2], "http://mirvel.localhost/ \"plain\" plain");
  EXPECT_EQ(lines("post-json").at(0)["json"], "{\"pong\":1}");
  close();
}

TEST_F(DoubleTest, AWaitEndsAtItsBound) {
  script("timeout-ms 200\nwait-message never\ndone\n");
  open();
  serve();
  navigate_and_wait(L"http://mirvel.localhost/");
  ASSERT_TRUE(pump_until([&] { return !lines("timeout").empty(); }));
  EXPECT_EQ(lines("timeout")[0]["line"], 2);
  EXPECT_TRUE(lines("script-done").empty());
  close();
}

TEST_F(DoubleTest, TheBrowserProcessGoneLeavesDeadObjects) {
  script("process-failed browser-exited\ndone\n");
  open();
  serve();
  // Starts as a different kind from the one expected, so the later check passes only if the
  // handler really received the value.
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
  bool failed = false;
  auto on_failed = make_handler<ICoreWebView2ProcessFailedEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        args->get_ProcessFailedKind(&kind);
        failed = true;
        return S_OK;
      });
  EventRegistrationToken token{};
  ASSERT_EQ(view_->add_ProcessFailed(on_failed.get(), &token), S_OK);
  navigate_and_wait(L"http://mirvel.localhost/");
  ASSERT_TRUE(pump_until([&] { return failed; }));
  EXPECT_EQ(kind, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  EXPECT_EQ(view_->Navigate(L"http://mirvel.localhost/"), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  // The null handler is never needed: a dead environment is expected to refuse before any
  // completion could be due.
  EXPECT_EQ(env_->CreateCoreWebView2Controller(parent_, nullptr), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  close();
  // Close on a dead controller must still be taken and recorded, unlike the other calls on dead
  // objects.
  EXPECT_EQ(lines("close").size(), 1u);
}

TEST_F(DoubleTest, MethodsItDoesNotActOutAnswerNotImplemented) {
  open();
  EXPECT_EQ(view_->OpenDevToolsWindow(), E_NOTIMPL);
  ComPtr<ICoreWebView2_4> view4;
  ASSERT_EQ(view_->QueryInterface(__uuidof(ICoreWebView2_4), reinterpret_cast<void**>(view4.put())), S_OK);
  EventRegistrationToken token{};
  auto on_download = make_handler<ICoreWebView2DownloadStartingEventHandler>(
      [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs*) { return S_OK; });
  EXPECT_EQ(view4->add_DownloadStarting(on_download.get(), &token), S_OK);
  EXPECT_EQ(view4->remove_DownloadStarting(token), S_OK);
  ComPtr<IUnknown> nothing;
  // The view and controller are separate COM objects, so one must not hand out the other's
  // interface.
  EXPECT_EQ(view_->QueryInterface(__uuidof(ICoreWebView2Controller), reinterpret_cast<void**>(nothing.put())),
      E_NOINTERFACE);
  // A second reference to the view's object; it is let go first so that close() releases the last
  // one the test holds.
  view4.reset();
  close();
}

TEST_F(DoubleTest, StartUpFailuresTheScriptAsksFor) {
  struct Case {
    const char* script;
    HRESULT call;        // what the export answers
    HRESULT completion;  // what the environment's completion gets (when it runs)
  };
  // In the first case the export itself fails and the completion value is unused. In the second
  // the call succeeds and the failure arrives later: 0x80004005 is E_FAIL. Its leading comment
  // line must not count as the script's first step.
  const Case cases[] = {
      {"no-runtime\n", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), S_OK},
      {"# first a comment\nfail-environment 0x80004005\n", S_OK, E_FAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    script(c.script);
    // Each case loads and unloads the DLL, so no start-up state from the case before carries over.
    load();
    bool done = false;
    HRESULT got = S_OK;
    auto on_env = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [&](HRESULT hr, ICoreWebView2Environment* env) {
          got = hr;
          EXPECT_EQ(env, nullptr);
          done = true;
          return S_OK;
        });
    EXPECT_EQ(create_(nullptr, nullptr, nullptr, on_env.get()), c.call);
    if (SUCCEEDED(c.call)) {
      ASSERT_TRUE(pump_until([&] { return done; }));
      EXPECT_EQ(got, c.completion);
    } else {
      // Nothing was pumped on this path, so this shows only that the failing call didn't run the
      // handler itself.
      EXPECT_FALSE(done);
    }
    unload();
  }
}

TEST_F(DoubleTest, AFailingControllerIsReportedToItsCompletion) {
  script("fail-controller 0x80004005\n");
  load();
  ComPtr<ICoreWebView2Environment> env;
  auto on_env = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [&](HRESULT, ICoreWebView2Environment* e) {
        env = ComPtr<ICoreWebView2Environment>::share(e);
        return S_OK;
      });
  ASSERT_EQ(create_(nullptr, nullptr, nullptr, on_env.get()), S_OK);
  ASSERT_TRUE(pump_until([&] { return static_cast<bool>(env); }));
  bool done = false;
  HRESULT got = S_OK;
  auto on_controller = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [&](HRESULT hr, ICoreWebView2Controller* controller) {
        got = hr;
        EXPECT_EQ(controller, nullptr);
        done = true;
        return S_OK;
      });
  ASSERT_EQ(env->CreateCoreWebView2Controller(parent_, on_controller.get()), S_OK);
  ASSERT_TRUE(pump_until([&] { return done; }));
  EXPECT_EQ(got, E_FAIL);
  // Releasing the only reference the test holds triggers the live-objects line read next, and
  // shows that the failed controller left nothing behind.
  env.reset();
  EXPECT_EQ(lines("live-objects").back()["count"], 0);
}

}  // namespace
