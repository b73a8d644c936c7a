#pragma once
// Queues between threads.
//
// Channel<T>: unbounded multi-producer, single-consumer, first-in first-out.
// Sending never blocks and fails only when the receiver has been dropped;
// the receiver sees the queue closed once every sender is gone and the queue
// is empty. Senders and receivers are cheap handles to shared state.
//
// `send` wakes the receiver at once. `send_soon` is for a stream of items
// nobody waits on: it wakes the receiver only when it has gone to sleep or
// when SOON_BATCH items are waiting, and otherwise leaves them for the
// receiver's next look, at most SOON_LINGER later. Waking a sleeping thread is
// a system call and a context switch; doing that for every item of a busy
// stream made the sender pay more for the wake-ups than for its own work.
//
// A channel made with a capacity is bounded by its senders' consent: nothing
// here refuses an item, but is_full() tells a sender that the receiver is
// `capacity` items behind, and wait_for_room() waits, at most as long as it
// is told, until the receiver has taken items. What a sender then does with
// an item that still does not fit is its own policy (the memory state
// thread's is in state_thread/send_to_state_thread.h). The queue's largest
// length is kept (most_items) so that a backlog can be measured.
//
// Reply<T>: a one-slot channel for a single answer, whose receiver can tell
// "no answer yet" from "the sender was dropped without answering".
//
// Both allocate: use them from profiler code under a NoTracking guard.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vantelo::util {

template <class T>
class Channel {
  struct Shared {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<T> items;           // guarded by lock
    size_t senders = 0;            // guarded by lock
    bool receiver_alive = true;    // guarded by lock
    bool receiver_asleep = false;  // guarded by lock; waits without a deadline
    std::condition_variable room;  // the receiver has taken items
    size_t capacity = 0;           // 0: unbounded; set at make, then constant
    size_t waiting_for_room = 0;   // guarded by lock
    size_t most_items = 0;         // guarded by lock
  };

 public:
  static constexpr std::chrono::milliseconds SOON_LINGER{5};
  static constexpr size_t SOON_BATCH = 1024;

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { detach(); }

    // Returns the value back when the receiver is gone.
    std::optional<T> send(T value) {
      if (!s_) return std::optional<T>(std::move(value));
      {
        std::lock_guard<std::mutex> g(s_->lock);
        if (!s_->receiver_alive) return std::optional<T>(std::move(value));
        s_->items.push_back(std::move(value));
        s_->most_items = std::max(s_->most_items, s_->items.size());
      }
      s_->ready.notify_one();
      return std::nullopt;
    }
    // The same, without waking a receiver that is going to look soon anyway.
    std::optional<T> send_soon(T value) {
      if (!s_) return std::optional<T>(std::move(value));
      bool wake;
      {
        std::lock_guard<std::mutex> g(s_->lock);
        if (!s_->receiver_alive) return std::optional<T>(std::move(value));
        s_->items.push_back(std::move(value));
        s_->most_items = std::max(s_->most_items, s_->items.size());
        wake = s_->receiver_asleep || s_->items.size() == SOON_BATCH;
        s_->receiver_asleep = false;
      }
      if (wake) s_->ready.notify_one();
      return std::nullopt;
    }
    // The receiver is `capacity` items (or more) behind; never for an
    // unbounded channel.
    bool is_full() const {
      if (!s_ || s_->capacity == 0) return false;
      std::lock_guard<std::mutex> g(s_->lock);
      return s_->items.size() >= s_->capacity;
    }
    // Waits at most `patience` until the queue is below its capacity (or the
    // receiver is gone); true when there is room.
    bool wait_for_room(std::chrono::microseconds patience) {
      if (!s_ || s_->capacity == 0) return true;
      std::unique_lock<std::mutex> g(s_->lock);
      ++s_->waiting_for_room;
      const bool room =
          s_->room.wait_for(g, patience, [&] { return s_->items.size() < s_->capacity || !s_->receiver_alive; });
      --s_->waiting_for_room;
      return room;
    }
    // The queue's largest length so far.
    size_t most_items() const {
      if (!s_) return 0;
      std::lock_guard<std::mutex> g(s_->lock);
      return s_->most_items;
    }
    bool is_receiver_gone() const {
      if (!s_) return true;
      std::lock_guard<std::mutex> g(s_->lock);
      return !s_->receiver_alive;
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    void attach() {
      if (!s_) return;
      std::lock_guard<std::mutex> g(s_->lock);
      ++s_->senders;
    }
    void detach() {
      if (!s_) return;
      bool last;
      {
        std::lock_guard<std::mutex> g(s_->lock);
        last = --s_->senders == 0;
      }
      if (last) s_->ready.notify_all();
      s_.reset();
    }
    std::shared_ptr<Shared> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Receiver(const Receiver&) = default;  // clones share one queue
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {}

    // Blocks until an item arrives; nullopt once closed and drained.
    std::optional<T> recv() {
      std::unique_lock<std::mutex> g(s_->lock);
      wait_locked(g);
      return pop_locked();
    }
    // Blocks until items arrive and moves all of them into `out` (which the
    // caller has emptied), in order; false once closed and drained. Taking
    // the whole queue at once keeps the lock away from the senders while
    // the items are handled.
    bool recv_all(std::deque<T>& out) {
      std::unique_lock<std::mutex> g(s_->lock);
      wait_locked(g);
      if (s_->items.empty()) return false;
      std::swap(out, s_->items);
      if (s_->waiting_for_room > 0) s_->room.notify_all();
      return true;
    }
    // Waits at most `timeout`; nullopt on timeout or when closed and drained.
    std::optional<T> recv_timeout(std::chrono::milliseconds timeout, bool* closed = nullptr) {
      std::unique_lock<std::mutex> g(s_->lock);
      s_->receiver_asleep = true;
      s_->ready.wait_for(g, timeout, [&] { return !s_->items.empty() || s_->senders == 0; });
      s_->receiver_asleep = false;
      if (closed != nullptr) *closed = s_->items.empty() && s_->senders == 0;
      return pop_locked();
    }
    std::optional<T> try_recv() {
      std::lock_guard<std::mutex> g(s_->lock);
      return pop_locked();
    }
    // Drops the receiving side: later sends fail.
    void close() {
      if (!s_) return;
      std::lock_guard<std::mutex> g(s_->lock);
      s_->receiver_alive = false;
      s_->items.clear();
      s_->room.notify_all();
    }

   private:
    // Returns with items waiting, or with the queue closed and drained. Items
    // sent soon are picked up by the first, bounded wait; only after a whole
    // linger without any does the receiver sleep until woken.
    void wait_locked(std::unique_lock<std::mutex>& g) {
      auto has_items = [&] { return !s_->items.empty() || s_->senders == 0; };
      if (s_->ready.wait_for(g, SOON_LINGER, has_items)) return;
      s_->receiver_asleep = true;
      s_->ready.wait(g, has_items);
      s_->receiver_asleep = false;
    }
    std::optional<T> pop_locked() {
      if (s_->items.empty()) return std::nullopt;
      T v = std::move(s_->items.front());
      s_->items.pop_front();
      if (s_->waiting_for_room > 0 && s_->items.size() < s_->capacity) s_->room.notify_all();
      return v;
    }
    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> make(size_t capacity = 0) {
    auto s = std::make_shared<Shared>();
    s->capacity = capacity;
    return {Sender(s), Receiver(s)};
  }
};

// One answer, at most.
template <class T>
class Reply {
  struct Shared {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<T> value;       // guarded by lock
    bool sender_dropped = false;  // guarded by lock
    bool receiver_alive = true;   // guarded by lock
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender(const Sender&) = delete;
    ~Sender() {
      if (!s_) return;
      {
        std::lock_guard<std::mutex> g(s_->lock);
        s_->sender_dropped = true;
      }
      s_->ready.notify_all();
    }
    // False when the receiver has given up.
    bool send(T value) {
      std::lock_guard<std::mutex> g(s_->lock);
      if (!s_->receiver_alive) return false;
      s_->value = std::move(value);
      s_->ready.notify_all();
      return true;
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!s_) return;
      std::lock_guard<std::mutex> g(s_->lock);
      s_->receiver_alive = false;
    }
    enum class Outcome { Value, Timeout, Closed };
    // Waits up to `timeout` for the answer.
    Outcome wait(std::chrono::milliseconds timeout, std::optional<T>* out) {
      std::unique_lock<std::mutex> g(s_->lock);
      s_->ready.wait_for(g, timeout, [&] { return s_->value.has_value() || s_->sender_dropped; });
      if (s_->value) {
        *out = std::move(s_->value);
        s_->value.reset();
        return Outcome::Value;
      }
      return s_->sender_dropped ? Outcome::Closed : Outcome::Timeout;
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace vantelo::util
