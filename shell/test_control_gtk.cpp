#include "shell/test_control.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace mirvel::shell {
namespace {

struct Connection {
  TestControlTarget* target;
  GSocketConnection* socket;
  GDataInputStream* in;
};

void read_next(Connection* c);

void on_line(GObject* source, GAsyncResult* res, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  gsize len = 0;
  char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), res, &len, nullptr);
  if (!line) {
    g_object_unref(c->in);
    g_object_unref(c->socket);
    delete c;
    return;
  }
  std::string request(line, len);
  g_free(line);
  c->target->control(request, [c](std::string answer) {
    answer += '\n';
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c->socket));
    g_output_stream_write_all(out, answer.data(), answer.size(), nullptr, nullptr, nullptr);
    read_next(c);
  });
}

void read_next(Connection* c) {
  g_data_input_stream_read_line_async(c->in, G_PRIORITY_DEFAULT, nullptr, on_line, c);
}

gboolean on_incoming(GSocketService*, GSocketConnection* socket, GObject*, gpointer data) {
  auto* c = new Connection{static_cast<TestControlTarget*>(data), G_SOCKET_CONNECTION(g_object_ref(socket)), nullptr};
  c->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(socket)));
  read_next(c);
  return TRUE;
}

}  // namespace

Status start_test_control(TestControlTarget& target, const std::string& path) {
  unlink(path.c_str());
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path.c_str());
  GError* err = nullptr;
  gboolean ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                              G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &err);
  g_object_unref(address);
  if (!ok) {
    std::string message = err->message;
    g_error_free(err);
    g_object_unref(service);
    return Error("cannot serve the control socket " + path + ": " + message);
  }
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), &target);
  g_socket_service_start(service);
  return ok_status();  // the service lives as long as the process
}

platform::ProcessEnvironment adopt_test_session_env(platform::ProcessEnvironment at_entry) {
  if (at_entry.has("MIRVEL_TEST_CONTROL")) return at_entry;
  const std::string root = at_entry.value("MIRVEL_ROOT");
  if (root.empty()) return at_entry;
  std::ifstream in(root + "/" + TEST_SESSION_ENV_FILE);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == 0 || eq == std::string::npos) continue;
    ::setenv(line.substr(0, eq).c_str(), line.c_str() + eq + 1, 1);
    at_entry.set(line.substr(0, eq), line.substr(eq + 1));
  }
  return at_entry;
}

}  // namespace mirvel::shell
