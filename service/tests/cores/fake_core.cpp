// A stand-in for one proxy core (xray or sing-box, chosen at build time) that tests run in its
// place. It checks its command line, records what it was given, listens on the loopback ports its
// configuration names (and binds the UDP side of a SOCKS inbound that takes UDP) and then follows
// a script. It never creates a network adapter, a route or a
// firewall rule, and never touches an address outside 127.0.0.0/8.
//
// Environment:
//   MIRVEL_FAKE_CORE_RECORDS  folder for the records; without it the folder "records" beside the
//                             program when there is one (a service that Windows' service manager
//                             starts passes on none of the test's variables), else nothing is
//                             recorded and every start counts as the first.
//   MIRVEL_FAKE_XRAY_SCRIPT / MIRVEL_FAKE_SING_BOX_SCRIPT
//                             steps separated by ";", run in order after the start (without
//                             the variable: the file <records>/<core>.script); a step
//                             "N?step" runs only on start N. After the last step the core stays up
//                             until it is killed. Steps:
//     out:TEXT / err:TEXT  one line on stdout / stderr (escapes \n \r \t \\ \xHH; \x3b for ";")
//     raw:TEXT             TEXT on stdout without a line feed
//     sleep:MS             pause
//     exit:CODE            exit at once with CODE
//     flood:N / eflood:N   N lines of 100 bytes on stdout / stderr, then the record "flood-done"
//     close-out            close stdout and stderr
//     exit-at-once:CODE    exit before the configuration is read, wherever the step stands
//     never-read           stay up without ever reading the configuration, wherever it stands
//
// Records, for start number n (counted per core in the records folder):
//   <core>-<n>.argv    the arguments, each followed by a line feed
//   <core>-<n>.pid     the process id
//   xray-<n>.config    every byte read from standard input (xray)
//   sing-box-<n>.config  the configuration file's bytes (sing-box)
//   <core>-<n>.ready   written once the configuration is read and the ports are open
//   <core>-<n>.flood-done
//
// Exit codes of its own: 2 bad command line, 3 unreadable configuration, 4 a port that cannot be
// opened, 5 standard input is not the null device (sing-box).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "service/tests/cores/fake_core_system.h"

namespace {

namespace sys = mirvel::fake_core;

const std::string kind = FAKE_CORE_KIND;
std::string records;
int start_number = 1;

[[noreturn]] void fail(int code, const std::string& why) {
  sys::write_stream(2, "fake-" + kind + ": " + why + "\n");
  std::_Exit(code);
}

void record(const std::string& what, const std::string& content) {
  if (records.empty()) return;
  std::string path = records + "/" + kind + "-" + std::to_string(start_number) + "." + what;
  if (!sys::write_file(path, content)) fail(6, "cannot record " + path);
}

// Claims the next start number: the first "<core>-<n>.start" that did not exist yet.
void count_start() {
  if (records.empty()) return;
  for (int n = 1;; ++n) {
    int created = sys::create_new_file(records + "/" + kind + "-" + std::to_string(n) + ".start");
    if (created == 1) {
      start_number = n;
      return;
    }
    if (created < 0) fail(6, "cannot count starts in " + records);
  }
}

void listen_on(const std::string& address, int port, bool udp = false) {
  if (std::string why = sys::listen_on(address, port, udp); !why.empty()) fail(4, why);
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x':
        if (i + 2 < s.size()) {
          out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
          i += 2;
        }
        break;
      default: out += c;
    }
  }
  return out;
}

void flood(int stream, long lines) {
  std::string line(99, 'f');
  line += '\n';
  for (long i = 0; i < lines; ++i) sys::write_stream(stream, line);
  record("flood-done", "");
}

void run_script(const std::string& script) {
  size_t pos = 0;
  while (pos <= script.size()) {
    size_t end = script.find(';', pos);
    if (end == std::string::npos) end = script.size();
    std::string step = script.substr(pos, end - pos);
    pos = end + 1;
    if (step.empty()) continue;
    size_t q = step.find('?');
    if (q != std::string::npos && q > 0 && step.find_first_not_of("0123456789") == q) {
      if (std::stoi(step.substr(0, q)) != start_number) continue;
      step = step.substr(q + 1);
    }
    size_t colon = step.find(':');
    std::string verb = step.substr(0, colon);
    std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "out") sys::write_stream(1, unescape(arg) + "\n");
    else if (verb == "err") sys::write_stream(2, unescape(arg) + "\n");
    else if (verb == "raw") sys::write_stream(1, unescape(arg));
    else if (verb == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
    else if (verb == "exit") std::_Exit(std::stoi(arg));
    else if (verb == "flood") flood(1, std::stol(arg));
    else if (verb == "eflood") flood(2, std::stol(arg));
    else if (verb == "exit-at-once") continue;
    else if (verb == "close-out") sys::close_output();
    else fail(2, "unknown script step: " + step);
  }
}

}  // namespace

int run(int argc, char** argv) {
  if (const char* r = std::getenv("MIRVEL_FAKE_CORE_RECORDS")) {
    records = r;
  } else if (argc > 0) {
    std::error_code ec;
    const std::filesystem::path beside = std::filesystem::path(argv[0]).parent_path() / "records";
    if (std::filesystem::is_directory(beside, ec)) records = beside.string();
  }
  count_start();
  std::string argv_text;
  for (int i = 0; i < argc; ++i) argv_text += std::string(argv[i]) + "\n";
  record("argv", argv_text);
  record("pid", std::to_string(sys::process_id()));

  std::string script;
  std::string var = kind == "xray" ? "MIRVEL_FAKE_XRAY_SCRIPT" : "MIRVEL_FAKE_SING_BOX_SCRIPT";
  if (const char* s = std::getenv(var.c_str())) {
    script = s;
  } else if (!records.empty()) {
    (void)sys::read_file(records + "/" + kind + ".script", script);
  }
  for (size_t at = script.find("exit-at-once:"); at != std::string::npos;
       at = script.find("exit-at-once:", at + 1)) {
    if (at == 0 || script[at - 1] == ';') std::_Exit(std::stoi(script.substr(at + 13)));
  }
  for (size_t at = script.find("never-read"); at != std::string::npos; at = script.find("never-read", at + 1)) {
    if (at == 0 || script[at - 1] == ';') {
      sys::wait_forever();
    }
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  nlohmann::json config;
  if (kind == "xray") {
    if (args != std::vector<std::string>{"run", "-c", "stdin:"}) fail(2, "bad command line");
    // All of standard input first, as the real core reads its configuration.
    std::string text;
    if (!sys::read_stdin(text)) fail(3, "cannot read standard input");
    record("config", text);
    config = nlohmann::json::parse(text, nullptr, false);
    if (config.is_discarded() || !config.is_object()) fail(3, "configuration is not a JSON object");
    if (config.contains("inbounds")) {
      for (const auto& in : config["inbounds"]) {
        if (in.contains("listen") && in.contains("port")) {
          listen_on(in["listen"].get<std::string>(), in["port"].get<int>());
          // A SOCKS inbound that takes UDP binds the same port for it, as the real core does.
          if (in.value("protocol", "") == "socks" && in.contains("settings") && in["settings"].value("udp", false)) {
            listen_on(in["listen"].get<std::string>(), in["port"].get<int>(), true);
          }
        }
      }
    }
  } else {
    if (args.size() != 4 || args[0] != "run" || args[1] != "-c" || args[3] != "--disable-color" ||
        !std::filesystem::path(args[2]).is_absolute()) {
      fail(2, "bad command line");
    }
    if (!sys::stdin_is_null_device()) fail(5, "standard input is not the null device");
    std::string text;
    if (!sys::read_file(args[2], text)) fail(3, "cannot open " + args[2]);
    record("config", text);
    config = nlohmann::json::parse(text, nullptr, false);
    if (config.is_discarded() || !config.is_object()) fail(3, "configuration is not a JSON object");
  }
  record("ready", "");

  run_script(script);
  sys::wait_forever();
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    fail(2, std::string("bad input: ") + e.what());
  }
}
