#include "harness/api_stand_in.h"

#include <fstream>

#include "harness/session_processes.h"
#include "platform/testing/pipe_text.h"

namespace mirvel::testing {
namespace {

// One request to the stand-in's control routes through curl, which trusts the stand-in's root
// only for this call; the answer's body.
std::string stand_in_control(const std::string& folder, const std::string& host, int port, const std::string& op,
                             const std::optional<std::string>& body) {
  std::vector<std::string> argv = {"curl", "-s", "--cacert", folder + "/ca.pem", "--connect-to",
                                   host + ":443:127.0.0.1:" + std::to_string(port)};
  const std::string body_file = folder + "/control-body.json";
  // A body turns the call into a POST; without one curl sends a GET. The temporary stream closes
  // at the end of its statement, so the file is complete before curl starts. Its name is fixed, so
  // calls with a body must not overlap in one folder.
  if (body) {
    std::ofstream(body_file, std::ios::binary) << *body;
    argv.insert(argv.end(), {"-H", "content-type: application/json", "--data-binary", "@" + body_file});
  }
  argv.push_back("https://" + host + "/__stand-in" + op);
  auto curl = session::spawn(argv, session::base_env(), platform::Stdio::pipe, platform::Stdio::inherit);
  if (!curl) return "";
  auto out = curl->take_stdout();
  // Reads to the end before waiting: a curl blocked on a full pipe would never exit.
  std::string text = out ? platform::testing::read_to_end(*out) : "";
  (void)curl->wait();
  return text;
}

}  // namespace

ApiStandIn::ApiStandIn(const std::string& folder, const std::string& host_name, std::vector<std::string> extra_args)
    : folder_(folder), host_(host_name) {
  std::vector<std::string> argv = {"node", std::string(MIRVEL_SOURCE_DIR) + "/ui/tests/api-stand-in/cli.mjs", "--https",
                                   "--host-name", host_name, "--dir", folder};
  for (auto& a : extra_args) argv.push_back(std::move(a));
  // The stand-in ends when its standard input closes: the write end stays with this object.
  auto child = session::env().processes().spawn(program_file(argv.front()),
                                                std::vector<std::string>(argv.begin() + 1, argv.end()),
                                                {platform::Stdio::pipe, platform::Stdio::pipe, platform::Stdio::inherit});
  // Leaves port_ at 0, which ok() reports as failure.
  if (!child) return;
  child_ = std::move(*child);
  stdin_ = child_->take_stdin();
  auto out = child_->take_stdout();
  std::string line = out ? session::first_line(*out) : "";
  // Parsing without exceptions turns an empty or broken line into a discarded value, which is no
  // object, so port_ stays 0.
  auto info = nlohmann::json::parse(line, nullptr, false);
  if (info.is_object() && info.contains("port") && info["port"].is_number_integer()) port_ = info["port"];
}

ApiStandIn::~ApiStandIn() {
  stdin_.reset();
  if (child_) {
    (void)child_->terminate();
    (void)child_->wait();
  }
}

std::vector<std::string> ApiStandIn::program_env() const {
  return {"MIRVEL_TEST_API_CA=" + folder_ + "/ca.pem",
          "MIRVEL_TEST_API_CONNECT_TO=" + host_ + ":443:127.0.0.1:" + std::to_string(port_)};
}

// Only an answer of exactly "{}" counts, so a curl that failed to start or connect, giving "",
// reads as false.
bool ApiStandIn::set_state(const nlohmann::json& fields) const {
  return stand_in_control(folder_, host_, port_, "/state", fields.dump()) == "{}";
}

// An empty list means either no requests yet or a log that could not be read. An entry without a
// route keeps its place as "".
std::vector<std::string> ApiStandIn::routes() const {
  std::vector<std::string> out;
  std::string text = stand_in_control(folder_, host_, port_, "/requests", std::nullopt);
  auto log = nlohmann::json::parse(text, nullptr, false);
  if (!log.is_array()) return out;
  for (const auto& r : log) out.push_back(r.value("route", ""));
  return out;
}

nlohmann::json loopback_server_profiles() {
  // The fragment names the channel, as the service reports it back.
  return nlohmann::json::array({{{"id", "de-1"},
                                 {"name", "🇩🇪 Trojan RelayRU"},
                                 {"link", "trojan://pass@127.0.0.1:4432?sni=de2.example.net"
                                          "#%F0%9F%87%A9%F0%9F%87%AA%20Trojan%20RelayRU"}}});
}

}  // namespace mirvel::testing
