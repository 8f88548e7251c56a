// The page's HTTP facility against plain libcurl: 1,000 small requests each over one kept-alive
// HTTPS connection on loopback to the same local server. The difference per request is what the
// facility adds (its checks, a fresh handle per request, the hand-over to and from its thread).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "harness/https_test_server.h"
#include "shell/http_facility.h"

namespace {

namespace fs = std::filesystem;
using mirvel::testing::Exchange;
using mirvel::testing::HttpsTestServer;

// The server and its root in a folder of its own, removed when the benchmark ends.
struct Setup {
  HttpsTestServer server;
  fs::path folder;
  Setup() {
    server.keep_alive(true);
    server.route("/api/app/ping", [](Exchange& ex) { ex.respond("200 OK", "{\"ok\":true}", true); });
    std::string tmpl = (fs::temp_directory_path() / "mirvel-http-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("no temporary folder");
    folder = tmpl;
    std::ofstream(folder / "root.pem") << server.root_pem();
  }
  ~Setup() { fs::remove_all(folder); }
  std::string root() const { return (folder / "root.pem").string(); }
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_PlainLibcurl(benchmark::State& state) {
  Setup setup;
  const std::string url = setup.server.url("/api/app/ping");
  const std::string root = setup.root();
  CURL* c = curl_easy_init();
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, root.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(c) != CURLE_OK || body != "{\"ok\":true}") state.SkipWithError("request failed");
  }
  curl_easy_cleanup(c);
  state.counters["connections"] = static_cast<double>(setup.server.connections());
}

void BM_HttpFacility(benchmark::State& state) {
  Setup setup;
  const std::string url = setup.server.url("/api/app/ping");
  std::optional<mirvel::shell::HttpFacility> http;
  {
    mirvel::shell::HttpSettings s;
    s.api = {"127.0.0.1", setup.server.port()};
    s.extra_ca_file = setup.root();
    http.emplace(std::move(s));
  }
  std::mutex mu;
  std::condition_variable cv;
  for (auto _ : state) {
    auto id = http->open({"GET", url, {{"Accept", "application/json"}}, std::nullopt});
    bool done = false, ok = false;
    http->send(*id, [&](mirvel::Result<mirvel::shell::HttpResponseHead> head) {
      std::lock_guard lock(mu);
      done = true;
      ok = head.ok() && head->status == 200;
      cv.notify_one();
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done; });
    }
    auto body = http->read(*id);
    if (!ok || !body || **body != "{\"ok\":true}" || http->read(*id)->has_value()) state.SkipWithError("request failed");
  }
  http.reset();
  state.counters["connections"] = static_cast<double>(setup.server.connections());
}

BENCHMARK(BM_PlainLibcurl)->Iterations(1000)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpFacility)->Iterations(1000)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
