/*
 * Pipe traffic runs between threads of one process through strings guarded by a single mutex, and
 * one condition variable wakes both sides. A dial queues a Link on the server's ServerState;
 * accept takes it off, applies the access rule and wraps it in a MemoryConnection, while the
 * dialing side holds a MemoryCall on the same Link. A change to a buffer or an end-of-life flag is
 * followed by notify_all, so that the other side looks again. State, ServerState and Link are held
 * by shared_ptr, so whichever end stays longer still finds its data.
 */
#include "platform/testing/memory_pipes.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/os_error.h"

namespace mirvel::platform::testing {

namespace {

using Clock = std::chrono::steady_clock;

struct Link {
  std::filesystem::path path;
  // An index into State::records. Records are appended and never erased, so it keeps naming the
  // same record.
  size_t record = 0;
  // Copied from State::peer at the dial, so a later set_peer() does not change who this client is.
  MemoryPipePeer peer;
  std::string to_server, to_client;
  bool client_done_sending = false;  // a half close or a close
  bool client_gone = false;
  bool server_gone = false;  // disconnected, refused, or the server ended
};

struct ServerState {
  PipeServerOptions options;
  PipeAccessRule rule;
  // Clients that have connected but that no accept has taken yet, oldest first.
  std::deque<std::shared_ptr<Link>> pending;
  // The threads whose accept took an instance: it stays taken until that thread asks for its
  // next client.
  std::set<std::thread::id> holders;
  size_t accepting = 0;  // the threads waiting in accept
  // Set by interrupt() and not reset: later accepts on this server are cancelled at once.
  bool interrupted = false;

  // A queued client uses up an instance just as a served one does. With 2 instances, one pending
  // link and one holder give 1 + 1 >= 2, so the next dial is busy. An option of 0 counts as 1,
  // since 0 >= 0 would make an idle server busy.
  bool busy() const { return pending.size() + holders.size() >= std::max<size_t>(options.instances, 1); }
};

}  // namespace

struct MemoryPipes::State {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::filesystem::path, std::shared_ptr<ServerState>> servers;
  // Overrides set by a test. connect() alone looks at them, so connections already made go on
  // undisturbed.
  std::set<std::filesystem::path> unreachable, busy;
  std::map<std::filesystem::path, PipeServerFacts> server_facts;
  MemoryPipePeer peer;
  std::deque<MemoryPipeConnection> records;  // a deque: a record stays put while a write waits
};

namespace {

using State = MemoryPipes::State;

// Moves bytes of `data` into `to` as room allows, until all went, `stop` says so or `deadline`
// passes. Answers the bytes written.
template <typename Stop>
size_t write_bounded(State& s, std::unique_lock<std::mutex>& lock, std::string& to, std::string_view data,
                     std::optional<Clock::time_point> deadline, Stop stop, std::string* record) {
  // The caller must hold `lock`. Waiting releases it, which lets the other side drain `to`, and
  // stop() is called with it held again.
  size_t done = 0;
  while (done < data.size() && !stop()) {
    // The min keeps the unsigned subtraction from wrapping. With 250 KiB waiting in `to` and 10
    // KiB to write, room is 6 KiB: 6 go in and the loop waits with 4 left.
    size_t room = MemoryPipes::kBufferBytes - std::min(MemoryPipes::kBufferBytes, to.size());
    if (room > 0) {
      size_t n = std::min(room, data.size() - done);
      to.append(data.substr(done, n));
      // Recorded piece by piece, so that a write given up halfway leaves in the record just the
      // bytes that went into the buffer.
      if (record) record->append(data.substr(done, n));
      done += n;
      s.cv.notify_all();
      continue;
    }
    if (!deadline) {
      s.cv.wait(lock);
    } else if (s.cv.wait_until(lock, *deadline) == std::cv_status::timeout) {
      break;
    }
  }
  return done;
}

class MemoryConnection : public PipeConnectionBackend {
public:
  // The clock given to line_ is read here, in accept, so time spent in the queue does not count
  // against the client's request line.
  MemoryConnection(std::shared_ptr<State> state, std::shared_ptr<ServerState> server, std::shared_ptr<Link> link)
      : state_(std::move(state)), server_(std::move(server)), link_(std::move(link)),
        line_(server_->options, Clock::now()) {}
  ~MemoryConnection() override { disconnect(); }

  Result<size_t> read(char* buffer, size_t size) override {
    std::unique_lock lock(state_->mu);
    for (;;) {
      if (link_->server_gone) return os_error(EBADF);
      // Waiting bytes come before the end of the data and before an interrupt, so what a client
      // sent just before it closed is still delivered.
      if (!link_->to_server.empty()) {
        size_t n = std::min(size, link_->to_server.size());
        std::copy_n(link_->to_server.data(), n, buffer);
        link_->to_server.erase(0, n);
        // The erased bytes made room: a client blocked in write_bounded can go on.
        state_->cv.notify_all();
        line_.got(n, Clock::now());
        return n;
      }
      if (link_->client_done_sending) return size_t{0};
      if (server_->interrupted) return os_error(ErrorKind::cancelled);
      // The deadline is asked for anew on each round. After a timeout the conditions are looked at
      // once more, because bytes or a close may have come in while the lock was being taken back;
      // then the loop deals with them instead.
      if (state_->cv.wait_until(lock, line_.deadline()) ==
              std::cv_status::timeout &&
          link_->to_server.empty() &&
          !link_->client_done_sending && !server_->interrupted) {
        return os_error(ErrorKind::timed_out);
      }
    }
  }

  Status write_all(std::string_view data) override {
    std::unique_lock lock(state_->mu);
    if (link_->server_gone) return os_error(EBADF);
    // One deadline for the whole reply, however many pieces it goes in. A 600 KiB reply passes as
    // 256, 256 and 88 KiB if the client empties the buffer each time, and all three must fit in
    // the limit. An interrupt does not stop a reply.
    auto deadline = Clock::now() + server_->options.reply_time_limit;
    size_t done = write_bounded(*state_, lock, link_->to_client, data, deadline,
                                [&] { return link_->client_gone; }, &state_->records[link_->record].replied);
    // Looked at before client_gone: once the last byte is in the buffer the write has succeeded,
    // even if the client left right after.
    if (done == data.size()) return ok_status();
    return link_->client_gone ? os_error(EPIPE) : os_error(ErrorKind::timed_out);
  }

  Result<std::filesystem::path> client_executable() const override {
    std::lock_guard lock(state_->mu);
    if (!link_->peer.executable) return Error("не удалось узнать программу клиента");
    return *link_->peer.executable;
  }

  // The client can still read what is left in to_client and then gets the end of the data. The
  // instance is not freed here; that waits for this thread's next accept. Calling it twice does no
  // harm, which the destructor relies on.
  void disconnect() override {
    std::lock_guard lock(state_->mu);
    link_->server_gone = true;
    state_->cv.notify_all();
  }

private:
  std::shared_ptr<State> state_;
  std::shared_ptr<ServerState> server_;
  std::shared_ptr<Link> link_;
  PipeLineDeadline line_;
};

class MemoryServer : public PipeServer {
public:
  MemoryServer(std::shared_ptr<State> state, std::shared_ptr<ServerState> server)
      : state_(std::move(state)), server_(std::move(server)) {}
  ~MemoryServer() override {
    std::lock_guard lock(state_->mu);
    auto it = state_->servers.find(server_->options.path);
    // Erased only if the path still leads to this server. After that the path can be used by
    // create_server again.
    if (it != state_->servers.end() && it->second == server_) state_->servers.erase(it);
    // Clients still in the queue will not be served, so their reads end and their sends fail with
    // EPIPE. Accepted links are left to their MemoryConnection.
    for (auto& link : server_->pending) link->server_gone = true;
    server_->pending.clear();
    state_->cv.notify_all();
  }

  Result<PipeConnection> accept() override {
    std::unique_lock lock(state_->mu);
    // The calling thread's previous connection is over: its instance is free again.
    server_->holders.erase(std::this_thread::get_id());
    ++server_->accepting;
    // The wait has no time limit; a dial or interrupt() ends it.
    state_->cv.wait(lock, [&] { return server_->interrupted || !server_->pending.empty(); });
    --server_->accepting;
    // An interrupt wins over waiting clients, which stay in the queue until the server is
    // destroyed.
    if (server_->interrupted) return os_error(ErrorKind::cancelled).context("не удалось принять клиента канала");
    std::shared_ptr<Link> link = std::move(server_->pending.front());
    server_->pending.pop_front();
    // Taken before the access check, so a refused client also keeps the instance until this thread
    // calls accept again.
    server_->holders.insert(std::this_thread::get_id());
    MemoryPipeConnection& record = state_->records[link->record];
    if (!pipe_access_allows(server_->rule, link->peer.account)) {
      record.refused = true;
      // To the refused client the dial had already succeeded; it learns of the refusal when its
      // reads end or its sends fail.
      link->server_gone = true;
      state_->cv.notify_all();
      return Error("доступ к каналу запрещён пользователю " + link->peer.user);
    }
    record.accepted = true;
    return PipeConnection(std::make_unique<MemoryConnection>(state_, server_, std::move(link)));
  }

  void interrupt() override {
    std::lock_guard lock(state_->mu);
    server_->interrupted = true;
    state_->cv.notify_all();
  }

private:
  std::shared_ptr<State> state_;
  std::shared_ptr<ServerState> server_;
};

class MemoryCall : public PipeCallBackend {
public:
  MemoryCall(std::shared_ptr<State> state, std::shared_ptr<Link> link)
      : state_(std::move(state)), link_(std::move(link)) {}
  ~MemoryCall() override {
    std::lock_guard lock(state_->mu);
    // Two flags for two waits: client_gone ends a blocked write_all, and client_done_sending gives
    // the server's read the end of the data once to_server is empty.
    link_->client_gone = link_->client_done_sending = true;
    state_->cv.notify_all();
  }

  Status send(std::string_view bytes) override { return send_until(bytes, std::nullopt); }

  // Without a deadline it blocks until the server makes room or goes away. Success means that the
  // bytes are in the buffer, not that the server read them.
  Status send_until(std::string_view bytes, std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(state_->mu);
    if (link_->server_gone || link_->client_done_sending) return os_error(EPIPE);
    size_t done = write_bounded(*state_, lock, link_->to_server, bytes, deadline,
                                [&] { return link_->server_gone; }, &state_->records[link_->record].sent);
    if (done == bytes.size()) return ok_status();
    return link_->server_gone ? os_error(EPIPE) : os_error(ErrorKind::timed_out);
  }

  void finish_sending() override {
    std::lock_guard lock(state_->mu);
    link_->client_done_sending = true;
    state_->cv.notify_all();
  }

  Result<std::string> read_line(std::chrono::milliseconds limit) override {
    auto line = read_until(Clock::now() + limit);
    if (!line) return os_error(ErrorKind::timed_out);
    return std::move(*line);
  }

  // The line, or nullopt when it did not end by `deadline` (what came is in `so_far`).
  std::optional<std::string> read_until(Clock::time_point deadline, std::string* so_far = nullptr) {
    std::unique_lock lock(state_->mu);
    std::string line;
    for (;;) {
      std::string& in = link_->to_client;
      // The line feed stays in the answer and what follows it stays in the buffer: from "ok\nnext"
      // the caller gets "ok\n", and "next" waits for the next call.
      if (size_t lf = in.find('\n'); lf != std::string::npos) {
        line.append(in, 0, lf + 1);
        in.erase(0, lf + 1);
        state_->cv.notify_all();
        return line;
      }
      // An unfinished line is moved out at once to make room for the writer. Otherwise a line
      // longer than kBufferBytes would block both sides until a deadline.
      line.append(in);
      in.clear();
      state_->cv.notify_all();
      // The server left without a line feed: what came is the answer, possibly empty. Buffered
      // bytes were taken above, so none are lost.
      if (link_->server_gone) return line;
      if (state_->cv.wait_until(lock, deadline) == std::cv_status::timeout && link_->to_client.empty() &&
          !link_->server_gone) {
        if (so_far) *so_far = std::move(line);
        return std::nullopt;
      }
    }
  }

private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Link> link_;
};

}  // namespace

MemoryPipes::MemoryPipes() : state_(std::make_shared<State>()) {}
MemoryPipes::~MemoryPipes() = default;

Result<std::unique_ptr<PipeServer>> MemoryPipes::create_server(PipeServerOptions options) {
  // Parsed before the path is claimed, so a bad security string leaves no server behind.
  auto rule = parse_pipe_security(options.security);
  if (!rule) return std::move(rule).error();
  std::lock_guard lock(state_->mu);
  if (options.path.empty() || state_->servers.count(options.path) != 0) {
    return Error("не удалось создать канал " + options.path.string());
  }
  auto server = std::make_shared<ServerState>();
  server->options = std::move(options);
  server->rule = *rule;
  // The key is read from server->options because `options` has been moved from.
  state_->servers[server->options.path] = server;
  return std::unique_ptr<PipeServer>(std::make_unique<MemoryServer>(state_, server));
}

namespace {

// A dial: the call when it connected, else the outcome and reason in `dial`.
std::unique_ptr<MemoryCall> connect(const std::shared_ptr<State>& state, const std::filesystem::path& path,
                                    PipeDial& dial) {
  std::lock_guard lock(state->mu);
  auto it = state->servers.find(path);
  if (it == state->servers.end() || state->unreachable.count(path) != 0) {
    dial.outcome = PipeDialOutcome::unreachable;
    // The reason depends on whether a server exists, not on the override. exchange() compares this
    // text to choose its error code.
    dial.error = it == state->servers.end() ? os_error_text(ErrorKind::not_found) : os_error_text(ECONNREFUSED);
    return nullptr;
  }
  ServerState& server = *it->second;
  if (server.busy() || state->busy.count(path) != 0) {
    dial.outcome = PipeDialOutcome::busy;
    dial.error = os_error_text(ErrorKind::busy);
    return nullptr;
  }
  auto link = std::make_shared<Link>();
  link->path = path;
  link->peer = state->peer;
  // The size before push_back is the index that the new record gets.
  link->record = state->records.size();
  MemoryPipeConnection record;
  record.path = path;
  state->records.push_back(std::move(record));
  // Connected means queued: the dial returns before any accept has run, and the record's
  // `accepted` stays false until then.
  server.pending.push_back(link);
  state->cv.notify_all();
  dial.outcome = PipeDialOutcome::connected;
  return std::make_unique<MemoryCall>(state, std::move(link));
}

}  // namespace

PipeDial MemoryPipes::dial(const std::filesystem::path& path) {
  PipeDial dial;
  if (auto call = connect(state_, path, dial)) dial.call = PipeCall(std::move(call));
  return dial;
}

Result<std::string> MemoryPipes::exchange(const std::filesystem::path& path, std::string_view request,
                                          std::chrono::milliseconds timeout, const PipeServerCheck& check) {
  // Taken before the dial, so the check, the write and the read share one time limit.
  const auto deadline = Clock::now() + timeout;
  PipeDial d;
  std::unique_ptr<MemoryCall> call = connect(state_, path, d);
  if (!call) {
    Error e = d.outcome == PipeDialOutcome::busy                        ? os_error(ErrorKind::busy)
              : d.error == os_error_text(ErrorKind::not_found)          ? os_error(ErrorKind::not_found)
                                                                        : os_error(ECONNREFUSED);
    return std::move(e).context("cannot connect to " + path.string());
  }
  PipeServerFacts facts = kMemoryServerFacts;
  {
    std::lock_guard lock(state_->mu);
    if (auto set = state_->server_facts.find(path); set != state_->server_facts.end()) facts = set->second;
  }
  // Runs after the lock is released, so the check may call this object, and before anything is
  // sent. If it fails, `call` is destroyed and the server reads an end of data with no request.
  if (Status s = check(facts); !s) return std::move(s).error();
  std::string framed(request);
  framed.push_back('\n');
  if (Status s = call->send_until(framed, deadline); !s) {
    return std::move(s).error().context("cannot write the request");
  }
  std::string so_far;
  std::optional<std::string> line = call->read_until(deadline, &so_far);
  // A reply cut short by the deadline is not an error here: the caller gets what came so far,
  // without a line feed.
  return line ? std::move(*line) : std::move(so_far);
}

void MemoryPipes::set_unreachable(const std::filesystem::path& path, bool unreachable) {
  std::lock_guard lock(state_->mu);
  if (unreachable) {
    state_->unreachable.insert(path);
  } else {
    state_->unreachable.erase(path);
  }
}

void MemoryPipes::set_busy(const std::filesystem::path& path, bool busy) {
  std::lock_guard lock(state_->mu);
  if (busy) {
    state_->busy.insert(path);
  } else {
    state_->busy.erase(path);
  }
}

void MemoryPipes::set_server_facts(const std::filesystem::path& path, PipeServerFacts facts) {
  std::lock_guard lock(state_->mu);
  state_->server_facts[path] = facts;
}

void MemoryPipes::set_peer(MemoryPipePeer peer) {
  std::lock_guard lock(state_->mu);
  state_->peer = std::move(peer);
}

bool MemoryPipes::accepting(const std::filesystem::path& path) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->servers.find(path);
  return it != state_->servers.end() && it->second->accepting > 0;
}

std::vector<MemoryPipeConnection> MemoryPipes::connections() const {
  std::lock_guard lock(state_->mu);
  return std::vector<MemoryPipeConnection>(state_->records.begin(), state_->records.end());
}

}  // namespace mirvel::platform::testing
