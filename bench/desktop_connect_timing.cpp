// desktop-connect-timing: a press on the power button to "Защищено" on screen, with the real
// program and page under Xvfb, the API stand-in over HTTPS and the real service with the test
// doubles of the cores (tunnel mode: xray and sing-box start). Timed in the page, from the click
// to the first frame drawn after the status reads "Защищено"; median of several presses with a
// disconnect between them (goal < 300 ms). The cores bind the fixed local ports: run it by hand
// from the release build, alone or in a network namespace of its own; figures in README.md.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/app_info.h"
#include "harness/program_session.h"

namespace {

using namespace std::chrono_literals;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Presses the power button and leaves in window.__pressMs the time from the click to the first
// frame drawn after the home status starts with `prefix`; the test polls for it.
std::string press_until(const std::string& prefix) {
  return "window.__pressMs = null; const t0 = performance.now(); const prefix = " + nlohmann::json(prefix).dump() +
         "; const check = () => { const s = document.querySelector('#stage-rest .status');"
         " if (s && s.textContent.startsWith(prefix)) requestAnimationFrame(() => { window.__pressMs ="
         " performance.now() - t0; }); else requestAnimationFrame(check); };"
         " document.querySelector('#power').click(); requestAnimationFrame(check); return null;";
}

constexpr int kPresses = 11;

}  // namespace

int main() {
  using namespace mirvel::testing;
  ServiceRun service;
  if (!service.ok()) {
    std::fprintf(stderr, "desktop-connect-timing: the service did not start:\n%s\n", service.log().c_str());
    return 1;
  }
  XServer x;
  if (!x.ok()) {
    std::fprintf(stderr, "desktop-connect-timing: Xvfb did not start\n");
    return 1;
  }
  mirvel::platform::testing::ScratchDir api_folder;
  ApiStandIn api(api_folder.path(), std::string(mirvel::app_info::API_HOST),
                 {"--account", "bench@mirvel.test", "--code", "135790"});
  // Servers on loopback: nothing answers there, so the latency probe ends at once.
  nlohmann::json profiles = nlohmann::json::array();
  profiles.push_back({{"id", "de-1"},
                      {"name", "🇩🇪 Trojan"},
                      {"link", "trojan://pass@127.0.0.1:4432?sni=de1.example.net#%F0%9F%87%A9%F0%9F%87%AA%20Trojan"}});
  if (!api.ok() || !api.set_state({{"profiles", profiles}})) {
    std::fprintf(stderr, "desktop-connect-timing: the API stand-in did not start\n");
    return 1;
  }
  std::vector<std::string> env = api.program_env();
  for (auto& e : service.program_env()) env.push_back(e);
  Program p(service.desktop(), x.display(), service.home(), env);
  if (!sign_in_with_email_code(p, "bench@mirvel.test", "135790") ||
      p.wait_for("document.querySelector('#stage-rest .status')?.textContent === 'Не подключено'", 20s) != true) {
    std::fprintf(stderr, "desktop-connect-timing: the home view did not come up: %s\n", p.standard_error().c_str());
    return 1;
  }
  std::vector<double> presses;
  for (int i = 0; i < kPresses; ++i) {
    auto pressed = p.eval(press_until("Защищено"));
    auto on = p.wait_for("window.__pressMs", 20s);
    if (!on.is_number()) {
      std::fprintf(stderr, "%s\n", pressed.dump().c_str());
      x.screenshot("desktop-connect-timing-failed");
      std::fprintf(stderr, "desktop-connect-timing: no \"Защищено\": %s\n%s\n%s\n", on.dump().c_str(),
                   p.standard_error().c_str(), service.log().c_str());
      return 1;
    }
    presses.push_back(on.get<double>());
    p.eval(press_until("Не подключено"));
    if (!p.wait_for("window.__pressMs", 20s).is_number() || service.state() != "disconnected") {
      std::fprintf(stderr, "desktop-connect-timing: the disconnect did not come through\n");
      return 1;
    }
  }
  std::printf("power button to \"Защищено\" on screen (tunnel mode, test-double cores): median %.0f ms "
              "(min %.0f, max %.0f) over %d presses; goal < 300 ms\n",
              median(presses), *std::min_element(presses.begin(), presses.end()),
              *std::max_element(presses.begin(), presses.end()), kPresses);
  (void)p.control({{"op", "tray-event"}, {"menu", "quit"}});
  (void)p.wait(20s);
  return 0;
}
