// Reading the nodes of a connect request: a 262,144-byte array of node records, parsed and
// read node by node; beside it the parse alone, by our JSON reader and by nlohmann-json, on the
// same text.

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/server_node_json.h"
#include "core/server_node_reader.h"

namespace {

using namespace mirvel;

// Depends on its argument alone, so the three benchmarks below work on identical text and their
// times can be compared.
std::string node_array(size_t bytes) {
  std::string out = "[";
  for (int i = 0;; ++i) {
    ServerNode n;
    n.id = "node-" + std::to_string(i);
    n.address = "srv" + std::to_string(i) + ".example.net";
    // Stays within 443 to 1442, so the cast to 16 bits loses nothing.
    n.port = static_cast<uint16_t>(443 + i % 1000);
    n.remark = "Германия " + std::to_string(i) + " app_" + std::to_string(i % 7);
    // Rotates three protocols so that the reader takes a different branch from one record to the
    // next instead of repeating a single shape.
    switch (i % 3) {
      case 0:
        n.protocol = Vless{"9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d", "www.example.com",
                           "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw", "6ba85179e30d4fc2",
                           "xtls-rprx-vision", "chrome", "tcp", "", "", "", ""};
        break;
      // The quote inside the password has to be escaped when the record is dumped and unescaped
      // when it is parsed, so the text is not made of plain strings alone.
      case 1: n.protocol = Trojan{"p@ss\"word-" + std::to_string(i), "cdn.example.org"}; break;
      default: n.protocol = Hysteria2{"hy2-secret", "hy.example.com", i % 2 == 0, "obfs"}; break;
    }
    n.raw = "vless://9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d@srv.example.net:443?security=reality&"
            "sni=www.example.com&fp=chrome&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw#" +
            std::to_string(i);
    // Dumped before the size check, because the length of a record varies with its protocol and
    // with the digits of i.
    std::string record = server_node_json(n).dump();
    if (out.size() + record.size() + 2 > bytes) break;
    if (i) out += ',';
    out += record;
  }
  out += ']';
  out.resize(bytes - 1, ' ');  // pad with white space to the exact size, line feed last
  out += '\n';
  return out;
}

void BM_ReadNodeArray(benchmark::State& state) {
  const std::string text = node_array(262144);
  // Adds up over all iterations, not per pass: the rate counter at the end divides it by the
  // elapsed time and so shows nodes per second.
  size_t nodes = 0;
  for (auto _ : state) {
    // The parse is inside the timed loop together with the reading, so the time beyond that of
    // BM_ParseNodeArrayJsonReader is roughly the cost of read_server_node.
    auto doc = json::parse(text);
    if (!doc) {
      state.SkipWithError(doc.error().text().c_str());
      // Returns instead of breaking, so a failed run sets neither the byte rate nor the node
      // counter.
      return;
    }
    for (const json::Value& v : doc.value().root().items()) {
      auto node = read_server_node(v);
      if (!node.ok()) {
        state.SkipWithError(node.error().joined().c_str());
        return;
      }
      benchmark::DoNotOptimize(node.value().port);
      ++nodes;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["nodes"] = benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadNodeArray);

void BM_ParseNodeArrayJsonReader(benchmark::State& state) {
  const std::string text = node_array(262144);
  for (auto _ : state) {
    auto doc = json::parse(text);
    if (!doc) {
      state.SkipWithError(doc.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseNodeArrayJsonReader);

void BM_ParseNodeArrayNlohmann(benchmark::State& state) {
  const std::string text = node_array(262144);
  for (auto _ : state) {
    // The padding after the array is JSON white space, which a parser accepts after the value.
    // With exceptions off, a refusal shows only as a discarded value.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
      state.SkipWithError("nlohmann-json refused the text");
      return;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseNodeArrayNlohmann);

}  // namespace
