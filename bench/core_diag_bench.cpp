// Throughput of xray's output reader: line splitting, the channel and probe rules, and the log
// writes up to the size limit (afterwards lines are only examined).
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "platform/env.h"
#include "service/core_diag_log.h"
#include "service/xray_line.h"

namespace {

// A mix like xray's debug output: access lines with routing notes, plain info lines, the odd
// probe failure.
std::string xray_output(size_t bytes) {
  std::string out;
  // The size is checked only before a line is added, so the text always ends with a whole line and
  // its newline, and may pass `bytes` by part of one line.
  for (int i = 0; out.size() < bytes; ++i) {
    std::string n = std::to_string(i % 12);
    switch (i % 8) {
      case 0:
      case 1:
      case 2:
        out += "2024/05/01 12:00:0" + n + ".123456 from tcp:127.0.0.1:5" + n +
               "123 accepted tcp:www.example" + n + ".com:443 [socks-in -> p" + n + "]\n";
        break;
      case 3:
        out += "2024/05/01 12:00:01.123456 [Info] [2761540012] proxy/vless/outbound: tunneling request to tcp:www.example.com:443 via srv" +
               n + ".example.net:443\r\n";
        break;
      case 4:
        out += "2024/05/01 12:00:01.123456 [Info] [2761540012] app/dispatcher: taking detour [p" + n +
               "] for [tcp:www.example.com:443]\n";
        break;
      case 5:
        out += "2024/05/01 12:00:01.123456 [Warning] app/observatory: error ping https://www.google.com/generate_204 with p" +
               n + ": context deadline exceeded\n";
        break;
      default:
        out += "2024/05/01 12:00:01.123456 [Debug] transport/internet/tcp: dialing TCP to tcp:203.0.113." + n + ":443\n";
    }
  }
  return out;
}

// The source keeps a reference to `bytes`, which must outlive it, but its own position, so each
// new source starts at the first byte. Once all is read, `n` is 0 and the source returns 0 from
// then on.
mirvel::service::ByteSource memory_source(const std::string& bytes) {
  size_t pos = 0;
  return [&bytes, pos](char* buf, size_t cap) mutable -> mirvel::Result<size_t> {
    size_t n = std::min(cap, bytes.size() - pos);
    std::memcpy(buf, bytes.data() + pos, n);
    pos += n;
    return n;
  };
}

void BM_XrayOutputReader(benchmark::State& state) {
  std::string output = xray_output(static_cast<size_t>(state.range(0)));
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("mirvel-bench-" + std::to_string(std::random_device{}()));
  std::vector<std::string> names;
  // Twelve names, one for each of the tags p0 to p11 in the generated text.
  for (int i = 0; i < 12; ++i) names.push_back("Канал " + std::to_string(i));
  auto env = mirvel::platform::make_system_env(mirvel::platform::ProcessEnvironment());
  mirvel::service::CoreDiagSinks sinks{&env->files(), dir, [] { return uint64_t{1'700'000'000'000}; },
                                       [](const std::string&) {}};
  for (auto _ : state) {
    // Each pass gets a fresh cell and a source back at the start, while the folder stays the same
    // until the loop ends.
    mirvel::service::CurrentChannel cell;
    mirvel::service::core_diag_writer(names, cell, memory_source(output), sinks);
    benchmark::DoNotOptimize(cell.index.load());
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_XrayOutputReader)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// The rules alone over lines already split, as after the log has reached its limit.
void BM_XrayLineRules(benchmark::State& state) {
  std::string output = xray_output(1 << 20);
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < output.size();) {
    size_t nl = output.find('\n', pos);
    // The views point into `output`, which must stay unchanged while they are used. A newline is
    // always found because the text ends with one; a carriage return before it stays in the view.
    lines.emplace_back(output.data() + pos, nl - pos);
    pos = nl + 1;
  }
  for (auto _ : state) {
    size_t hits = 0;
    for (std::string_view line : lines) {
      // A channel mark settles the line with one hit. The other two rules are independent, so one
      // line can add two.
      if (mirvel::service::xray_channel_mark(line)) { ++hits; continue; }
      if (mirvel::service::xray_probe_failure(line)) ++hits;
      if (!mirvel::service::is_xray_accepted_line(line)) ++hits;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_XrayLineRules);

}  // namespace
