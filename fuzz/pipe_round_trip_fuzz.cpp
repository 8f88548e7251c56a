// The pipe protocol's two directions against each other: a request or status built from the
// bytes, written and read back, must come back the same; and a reply line that reads as one of
// the service's states must write a line that reads back to it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/pipe_request.h"
#include "core/pipe_status.h"
#include "core/unicode_text.h"

namespace {

using namespace mirvel::pipe;
using mirvel::Hysteria2;
using mirvel::Result;
using mirvel::ServerNode;
using mirvel::Trojan;
using mirvel::Vless;
using mirvel::utf8_lossy;
using Status = mirvel::pipe::Status;

// Texts cross the pipe as UTF-8; others arrive replaced, which the unit tests pin.
std::string text(FuzzedDataProvider& in) { return utf8_lossy(in.ConsumeRandomLengthString(64)); }

// Zero to four texts, each through text(), so every entry is valid UTF-8. Empty and repeated
// entries are possible and must survive the pipe too.
std::vector<std::string> texts(FuzzedDataProvider& in) {
  std::vector<std::string> out(in.ConsumeIntegralInRange<size_t>(0, 4));
  for (auto& t : out) t = text(in);
  return out;
}

// Builds a node from whatever bytes remain. Once they run out the provider hands back empty texts,
// zeros and false, so short input still gives a complete node, with Vless as its protocol.
ServerNode node(FuzzedDataProvider& in) {
  ServerNode n;
  n.id = text(in);
  n.address = text(in);
  n.port = in.ConsumeIntegral<uint16_t>();
  n.remark = text(in);
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      // Elements of a braced list are evaluated left to right, so the same input fills the same
      // fields on every run and a crash can be replayed.
      n.protocol = Vless{text(in), text(in), text(in), text(in), text(in), text(in),
                         text(in), text(in), text(in), text(in), text(in)};
      break;
    case 1:
      n.protocol = Trojan{text(in), text(in)};
      break;
    default:
      n.protocol = Hysteria2{text(in), text(in), in.ConsumeBool(), text(in)};
  }
  n.raw = text(in);
  return n;
}

// Picks one of the four request kinds, each with equal standing. With no bytes left the choice is
// 0, which gives StatusRequest{false}.
Request request(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return StatusRequest{in.ConsumeBool()};
    case 1: return DisconnectRequest{};
    case 2: {
      ConnectRequest c;
      c.nodes.resize(in.ConsumeIntegralInRange<size_t>(0, 3));
      for (auto& n : c.nodes) n = node(in);
      c.country = text(in);
      c.proxy_only = in.ConsumeBool();
      c.bypass_apps = texts(in);
      c.sites = texts(in);
      c.only_listed = in.ConsumeBool();
      return c;
    }
    default: return UpdateRequest{text(in), text(in), text(in), text(in), text(in)};
  }
}

Status status(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: return Disconnected{};
    case 1: return Connecting{};
    case 2: {
      // Port and process id are drawn independently, so the round trip covers both, either one and
      // neither. An absent port must come back absent, not as 0.
      Connected c{text(in), std::nullopt};
      if (in.ConsumeBool()) c.proxy_port = in.ConsumeIntegral<uint16_t>();
      if (in.ConsumeBool()) c.proxy_pid = in.ConsumeIntegral<uint32_t>();
      return c;
    }
    case 3: return StatusError{text(in), text(in)};
    default: return Updating{text(in), in.ConsumeBool()};
  }
}

// Lifts a service status into the type the reader returns, so the two can be compared.
// ClientStatus also has ServiceDown, which Status cannot hold.
ClientStatus as_client(const Status& s) {
  return std::visit([](const auto& v) { return ClientStatus(v); }, s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The raw bytes as a reply line first.
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // Bytes that read as no status are simply passed over. ServiceDown is skipped as well, since
  // status_line takes a Status.
  if (std::optional<ClientStatus> read = deserialize_status(raw)) {
    if (!std::holds_alternative<ServiceDown>(*read)) {
      Status s = std::visit(
          [](const auto& v) -> Status {
            // The visitor must compile for every alternative of ClientStatus, so this one needs a
            // value; the check above keeps the branch from running.
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, ServiceDown>) {
              return Disconnected{};
            } else {
              return v;
            }
          },
          *read);
      Result<std::string> line = status_line(s);
      // Compares the values read, not the text: the raw line may be spelled differently from the
      // one written.
      if (!line.ok() || deserialize_status(*line) != read) std::abort();
    }
  }

  // Starts again from the first byte of the same input. The request is built first, and the status
  // gets only what it left over.
  FuzzedDataProvider in(data, size);
  const Request r = request(in);
  Result<Request> back = deserialize_request(serialize_request(r));
  if (!back.ok() || !(*back == r)) std::abort();

  const Status s = status(in);
  Result<std::string> line = status_line(s);
  if (!line.ok()) std::abort();
  // An unreadable line gives an empty optional, which equals no status, so this catches a failed
  // read as well as a changed value.
  if (deserialize_status(*line) != as_client(s)) std::abort();
  return 0;
}
