// Goal: a base64 subscription of 5,000 links decodes in under 10 ms.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "core/subscription.h"

namespace {

// Builds the plain list with CRLF line ends, encodes it as one base64 block and only then wraps
// it, so the line breaks of the wrapping fall anywhere within a link.
std::string base64_subscription(int links) {
  std::string plain;
  for (int i = 0; i < links; ++i) {
    switch (i % 3) {
      case 0:
        // Adding i to a twelve-digit number keeps the last UUID group at twelve digits without
        // padding: i = 3 gives 100000000003.
        plain += "vless://11111111-2222-3333-4444-" + std::to_string(100000000000 + i) +
                 "@node" + std::to_string(i) + ".example.com:443?encryption=none&security=reality"
                 "&sni=www.example.com&fp=chrome&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc"
                 "&sid=6ba85179e30d4fc2&type=tcp&flow=xtls-rprx-vision#%D0%93%D0%B5%D1%80%D0%BC"
                 "%D0%B0%D0%BD%D0%B8%D1%8F%20" + std::to_string(i) + "%20app_" + std::to_string(i);
        break;
      case 1:
        // The remainder has at most four digits, so it fits one group of an IPv6 address.
        plain += "trojan://secret" + std::to_string(i) + "@[2001:db8::" + std::to_string(i % 9999) +
                 "]:8443?sni=t.example.com&type=tcp#Trojan%20" + std::to_string(i);
        break;
      default:
        plain += "hysteria2://pw" + std::to_string(i) + "@h" + std::to_string(i) +
                 ".example.net:443?insecure=1&obfs=salamander&obfs-password=xyz#H2%20" + std::to_string(i);
    }
    plain += "\r\n";
  }
  // Base64 takes four characters for each three bytes begun: 10 bytes give 4 * (12 / 3) = 16.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and is
  // not in the returned length.
  std::string out(4 * ((plain.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(n));
  // Wrapped at 76 columns, as subscription servers send it.
  std::string wrapped;
  // substr stops at the end of the text, so the last line may be shorter: 100 characters become
  // lines of 76 and 24.
  for (size_t i = 0; i < out.size(); i += 76) wrapped += out.substr(i, 76) + "\r\n";
  return wrapped;
}

void BM_DecodeBase64Subscription(benchmark::State& state) {
  const std::string text = base64_subscription(5000);
  for (auto _ : state) {
    auto nodes = mirvel::decode_subscription(text);
    // Without this check, a decoder that dropped links would merely look faster.
    if (nodes.size() != 5000) state.SkipWithError("wrong node count");
    benchmark::DoNotOptimize(nodes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeBase64Subscription)->Unit(benchmark::kMillisecond);

}  // namespace
