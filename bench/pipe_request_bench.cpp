// Reading the largest connect line the pipe accepts: hundreds of nodes in 262,144 bytes; beside
// it nlohmann-json parsing the same line (the parse alone, no request read from it).
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/pipe_request.h"

namespace {

// Splices i as bare digits into fixed JSON text, so nothing here needs escaping. Records differ in
// length only by the digit count of i; the Cyrillic name counts by its UTF-8 bytes wherever size()
// is used.
std::string node_json(int i) {
  std::string n = std::to_string(i);
  return R"({"id":"node-)" + n + R"(","address":"srv)" + n + R"(.example.net","port":443,)" +
         R"("remark":"Германия )" + n + R"( app_mirvel","protocol":{"Vless":{"uuid":"8f2c1e7a-2b4d-4c61-9a1e-)" +
         n + R"(","sni":"www.example.com","public_key":"Zq3kW0sFh1yQm9cVb7nT2xLr5pJd8gHe4uAo6iKlMzE",)" +
         R"("short_id":"a1b2c3d4","flow":"xtls-rprx-vision","fingerprint":"chrome","network":"tcp",)" +
         R"("service_name":"","authority":"","host":"","path":""}},"raw":"vless://8f2c1e7a@srv)" + n +
         R"(.example.net:443?security=reality&sni=www.example.com&fp=chrome&pbk=Zq3kW0sFh1yQm9cVb7nT2xLr5pJd8gHe4uAo6iKlMzE&sid=a1b2c3d4&flow=xtls-rprx-vision#Германия%20)" +
         n + R"("})";
}

// A connect line of exactly MAX_REQUEST_BYTES with its line feed: nodes, padded by a site entry.
std::string largest_connect_line(int* nodes) {
  // The tail opens the sites array and its one string, and the end closes them; both lengths are
  // reserved before a node is accepted.
  const std::string tail = R"(],"country":"Германия","proxy_only":false,"bypass_apps":[],"sites":[")";
  const std::string end = R"("],"only_listed":false})";
  std::string line = R"({"cmd":"connect","nodes":[)";
  int count = 0;
  for (;; ++count) {
    std::string next = (count ? "," : "") + node_json(count);
    // The extra 1 reserves the line feed, which is counted but not stored in the line. Breaking
    // before the append keeps count equal to the nodes really added, and leaves room for the
    // subtraction below not to wrap around.
    if (line.size() + next.size() + tail.size() + end.size() + 1 > mirvel::pipe::MAX_REQUEST_BYTES) break;
    line += next;
  }
  line += tail;
  // Fills the site string so that the finished line is one byte under the limit. With nodes and
  // tail at 262,000 bytes and a 23-byte end, 262,144 - 1 - 262,000 - 23 gives 120 x's.
  line += std::string(mirvel::pipe::MAX_REQUEST_BYTES - 1 - line.size() - end.size(), 'x');
  line += end;
  *nodes = count;
  return line;
}

void BM_ReadLargestConnectLine(benchmark::State& state) {
  int nodes = 0;
  std::string line = largest_connect_line(&nodes);
  for (auto _ : state) {
    auto request = mirvel::pipe::deserialize_request(line);
    // A refused line must end the run, or the time of an early refusal would pass for the time of
    // a full read.
    if (!request.ok()) {
      state.SkipWithError(request.error().joined().c_str());
      break;
    }
    benchmark::DoNotOptimize(request);
  }
  state.counters["nodes"] = nodes;
  // Adds back the line feed that the limit counts but the string lacks.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (line.size() + 1)));
}
BENCHMARK(BM_ReadLargestConnectLine)->Unit(benchmark::kMillisecond);

void BM_ParseLargestConnectLineNlohmann(benchmark::State& state) {
  int nodes = 0;
  std::string line = largest_connect_line(&nodes);
  for (auto _ : state) {
    // The false turns exceptions off: a parse failure comes back as a discarded value, which is
    // why the next check is needed.
    nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded()) {
      state.SkipWithError("nlohmann-json refused the line");
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (line.size() + 1)));
}
BENCHMARK(BM_ParseLargestConnectLineNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace
