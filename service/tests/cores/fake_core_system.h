#pragma once
// What the core doubles ask of the system, one file per system beside this one: they are test
// programs of their own and link none of the project's libraries.

#include <string>

namespace mirvel::fake_core {

// Writes all of `text` to standard output (1) or standard error (2); a failure is ignored.
void write_stream(int stream, const std::string& text);
// Closes standard output and standard error.
void close_output();
// Every byte of standard input up to its end; false when reading fails.
bool read_stdin(std::string& out);
// Creates `path`, which must not exist yet: 1 created, 0 it existed, -1 another failure.
int create_new_file(const std::string& path);
// Writes `content` to `path` whole (a temporary file, then a rename); false on failure.
bool write_file(const std::string& path, const std::string& content);
// The file's bytes; false when it cannot be read.
bool read_file(const std::string& path, std::string& out);
// Listens on a loopback address and port (or binds a UDP socket there) for the rest of the
// process; the failure's text, or empty when it listens.
std::string listen_on(const std::string& address, int port, bool udp = false);
bool stdin_is_null_device();
unsigned long process_id();
[[noreturn]] void wait_forever();

}  // namespace mirvel::fake_core
