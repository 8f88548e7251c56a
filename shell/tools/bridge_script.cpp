// Prints the bridge's internals script, for the test that runs it outside a web view:
//   bridge-script webkit|webview2 <origin> <token>

#include <cstdio>
#include <cstring>
#include <string>

#include "shell/page_bridge.h"

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "webkit") != 0 && std::strcmp(argv[1], "webview2") != 0)) {
    std::fprintf(stderr, "usage: bridge-script webkit|webview2 <origin> <token>\n");
    return 2;
  }
  using mirvel::shell::BridgeTransport;
  const BridgeTransport t = std::strcmp(argv[1], "webkit") == 0 ? BridgeTransport::WebKitMessageHandler
                                                                 : BridgeTransport::WebView2Messages;
  std::string script = mirvel::shell::bridge_internals_script(t, argv[2], argv[3]);
  std::fwrite(script.data(), 1, script.size(), stdout);
  return 0;
}
