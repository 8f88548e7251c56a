#pragma once
// The stop channel between the control handler and the service body: an unbounded queue of
// empty signals. Sending never blocks; a signal sent after the receiver is gone is dropped.
// The receiver wakes on a signal or when the sending end is closed. Thread-safe.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace mirvel::service {

class StopChannel {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    size_t pending = 0;
    bool sender_closed = false;
    bool receiver_gone = false;
  };

public:
  class Sender {
  public:
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = default;
    ~Sender() { close(); }
    // False when the receiver is gone (the signal is dropped).
    bool send() {
      if (!s_) return false;
      std::lock_guard<std::mutex> lock(s_->mu);
      if (s_->receiver_gone) return false;
      ++s_->pending;
      s_->cv.notify_all();
      return true;
    }
    void close() {
      if (!s_) return;
      std::lock_guard<std::mutex> lock(s_->mu);
      s_->sender_closed = true;
      s_->cv.notify_all();
    }

  private:
    std::shared_ptr<Shared> s_;
  };

  class Receiver {
  public:
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;
    ~Receiver() {
      if (!s_) return;
      std::lock_guard<std::mutex> lock(s_->mu);
      s_->receiver_gone = true;
    }
    // Blocks until a signal arrives (taking it) or the sender is closed.
    void wait() {
      std::unique_lock<std::mutex> lock(s_->mu);
      s_->cv.wait(lock, [&] { return s_->pending > 0 || s_->sender_closed; });
      if (s_->pending > 0) --s_->pending;
    }

  private:
    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> create() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace mirvel::service
