// The broadcast channel that carries events from publishers to subscribers.
//
// A bus holds the last `capacity` events (512 by default). Every receiver gets, in order, every
// event sent after it subscribed. Sending never waits for anything: it may be called from any
// thread, also from plain OS threads that hold a std::mutex. An event sent while nobody is
// subscribed is dropped. A receiver that falls more than `capacity` events behind loses the oldest
// ones; its next read reports how many it missed and it then goes on with the oldest event the bus
// still holds. A bus made with a byte bound also drops its oldest events while the weights of
// the held ones (as its weigh function gives them) would pass that bound: what waits for a slow
// receiver is then bounded in bytes as well as in events. When the last sender goes, receivers read what is still held and then the end.
//
// A bus with a byte bound also keeps, for each receiver, how far it has read and when it last
// read, so that a sender can hold back its source while a receiver that is reading falls behind
// (`Sender::behind`, `Sender::ring_on_read`): flow control for a reader that keeps up slowly,
// while one that stopped reading still lags.
//
// Receiving is asynchronous (`Receiver::recv`) and runs on the executor of the awaiting coroutine;
// a send from another thread only posts the wake-up to that executor. The wait honours asio's
// per-operation cancellation, so it can be raced with `||` of the awaitable operators, and ends
// by throwing `operation_aborted` when it loses; no event is lost by a cancelled wait.
//
// A receiver may widen its own window beyond the bus capacity (`Receiver::set_window`): the bus
// then holds up to that many events for it, so a burst longer than the capacity reaches a reader
// that keeps up however late it is scheduled. Every other receiver still lags at its own window.
//
// One receiver is read by one coroutine at a time.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace asio = boost::asio;

namespace bus {

inline constexpr std::size_t kCapacity = 512;

// What one read of a receiver gives.
template <class T>
struct RecvResult {
  enum class Kind {
    event,   // `event` holds the next event
    lagged,  // `missed` events were lost; the next read gives the oldest event still held
    closed,  // every sender is gone and nothing is left to read
    empty,   // (try_recv only) nothing to read right now
  };
  Kind kind = Kind::empty;
  std::optional<T> event;
  std::uint64_t missed = 0;

  static RecvResult of(T value) { return RecvResult{Kind::event, std::move(value), 0}; }
  static RecvResult lag(std::uint64_t n) { return RecvResult{Kind::lagged, std::nullopt, n}; }
  static RecvResult end() { return RecvResult{Kind::closed, std::nullopt, 0}; }
  static RecvResult none() { return RecvResult{Kind::empty, std::nullopt, 0}; }

  bool is_event() const { return kind == Kind::event; }
  bool is_lagged() const { return kind == Kind::lagged; }
  bool is_closed() const { return kind == Kind::closed; }
  bool is_empty() const { return kind == Kind::empty; }
};

// Wakes one waiting receiver. `ring` is safe from any thread and never blocks for long; the
// completion of `wait` is posted to the waiter's executor. A ring that comes before the wait is
// kept for it; rings before one wait count as one.
class Doorbell {
 public:
  explicit Doorbell(asio::any_io_executor executor);
  ~Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  void ring();
  // Completes after a ring; throws boost::system::system_error(operation_aborted) when cancelled.
  asio::awaitable<void> wait();
  const asio::any_io_executor& executor() const { return executor_; }

 private:
  struct Impl;
  asio::any_io_executor executor_;
  std::unique_ptr<Impl> impl_;
};

namespace detail {

template <class T>
struct Shared {
  struct Slot {
    T value;
    std::size_t remaining;  // receivers that were subscribed at the send and have not read it
    std::uint64_t before;   // the weights of every event sent before this one
  };
  using Clock = std::chrono::steady_clock;
  // Where a receiver is (byte-bound buses only).
  struct Cursor {
    std::uint64_t next = 0;     // the sequence number of its next event
    Clock::time_point read{};   // its last read of an event; the epoch before the first
  };
  explicit Shared(std::size_t cap, std::size_t bound = 0, std::size_t (*weigh_fn)(const T&) = nullptr)
      : capacity(cap == 0 ? 1 : cap), byte_bound(weigh_fn ? bound : 0), weigh(weigh_fn) {}

  std::mutex mutex;
  const std::size_t capacity;
  const std::size_t byte_bound;                // 0: none
  std::size_t (*const weigh)(const T&);        // the weight of one event under the byte bound
  std::size_t bytes = 0;                       // the weights of the held events
  std::uint64_t sent_weight = 0;               // the weights of every event sent so far
  std::map<std::uint64_t, Cursor> cursors;     // by receiver id, on a byte-bound bus only
  Doorbell* read_bell = nullptr;               // rung at the next read (`Sender::ring_on_read`)
  std::deque<Slot> slots;   // the held events, oldest first
  std::uint64_t head = 0;   // sequence number of slots.front()
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;
  std::uint64_t next_receiver_id = 1;
  std::map<std::uint64_t, Doorbell*> bells;  // receivers that wait right now, by receiver id
  std::multiset<std::size_t> wide;           // the windows wider than `capacity`, one per receiver

  std::uint64_t tail() const { return head + slots.size(); }
  // How many events the bus holds at most: the widest window of its receivers.
  std::size_t held() const { return wide.empty() ? capacity : *wide.rbegin(); }

  // Drops the oldest events beyond what the bus holds now. Caller holds the mutex.
  void fit() {
    while (slots.size() > held()) pop();
  }

  std::size_t weight(const T& value) const { return byte_bound ? weigh(value) : 0; }

  // Drops the oldest held event. Caller holds the mutex.
  void pop() {
    bytes -= std::min(bytes, weight(slots.front().value));
    slots.pop_front();
    ++head;
  }

  // Drops the leading events that every receiver has read. Caller holds the mutex.
  void trim() {
    while (!slots.empty() && slots.front().remaining == 0) pop();
  }

  // Notes that receiver `id` reads next at `next` and rings the read bell. Caller holds the mutex.
  void moved(std::uint64_t id, std::uint64_t next, bool read) {
    if (!byte_bound) return;
    auto& cursor = cursors[id];
    cursor.next = next;
    if (read) cursor.read = Clock::now();
    if (read_bell) std::exchange(read_bell, nullptr)->ring();
  }

  // Wakes every receiver that waits. Caller holds the mutex.
  void wake() {
    for (auto& [id, bell] : bells) bell->ring();
    bells.clear();
  }
};

}  // namespace detail

template <class T>
class Receiver;

// The sending side. Copies share the bus; the bus closes when the last copy goes.
template <class T>
class Sender {
 public:
  // A new bus without receivers.
  explicit Sender(std::size_t capacity = kCapacity)
      : state_(std::make_shared<detail::Shared<T>>(capacity)) {
    state_->senders = 1;
  }
  // A new bus that holds at most `capacity` events and, beyond the newest one, at most
  // `byte_bound` of their weights as `weigh` gives them.
  Sender(std::size_t capacity, std::size_t byte_bound, std::size_t (*weigh)(const T&))
      : state_(std::make_shared<detail::Shared<T>>(capacity, byte_bound, weigh)) {
    state_->senders = 1;
  }
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Sends one event to every current receiver and returns how many there were; with none the
  // event is dropped and 0 is returned. Never waits.
  std::size_t send(T value) const {
    if (!state_) return 0;
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.receivers == 0) return 0;
    std::size_t weight = s.weight(value);
    while (!s.slots.empty() &&
           (s.slots.size() >= s.held() || (s.byte_bound && s.bytes + weight > s.byte_bound)))
      s.pop();
    s.bytes += weight;
    s.slots.push_back({std::move(value), s.receivers, s.sent_weight});
    s.sent_weight += weight;
    s.wake();
    return s.receivers;
  }

  // A new receiver that starts with the next event sent.
  Receiver<T> subscribe() const;

  // True when a receiver that read an event at or after `since`, and has not lagged, has more
  // than `events` events or more than `bytes` of their weights left to read. A receiver that has
  // not read since then (one that stopped reading, or has not begun) counts as keeping up. Always
  // false on a bus without a byte bound.
  bool behind(std::size_t events, std::size_t bytes, std::chrono::steady_clock::time_point since) const {
    if (!state_) return false;
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    for (const auto& [id, cursor] : s.cursors) {
      if (cursor.read < since || cursor.next < s.head || cursor.next >= s.tail()) continue;
      auto unread = s.tail() - cursor.next;
      auto weight = s.sent_weight - s.slots[static_cast<std::size_t>(cursor.next - s.head)].before;
      if (unread > events || weight > bytes) return true;
    }
    return false;
  }

  // Rings `bell` once: at the next read of an event by any receiver, when a receiver goes, or when
  // the bus closes. A later call replaces the bell; `forget_ring` takes it back. The bell must
  // outlive its registration. A bus without a byte bound rings at once.
  void ring_on_read(Doorbell& bell) const {
    if (!state_) return bell.ring();
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.byte_bound || s.closed) return bell.ring();
    s.read_bell = &bell;
  }
  void forget_ring(const Doorbell& bell) const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->read_bell == &bell) state_->read_bell = nullptr;
  }

  std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  // How many receivers wait for an event right now: each one's wait is registered, so the next
  // send or the close wakes it.
  std::size_t waiting() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->bells.size();
  }

  // True when both handles belong to one bus.
  bool same_bus(const Sender& o) const { return state_ == o.state_; }

 private:
  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) {
      state->closed = true;
      state->wake();
      if (state->read_bell) std::exchange(state->read_bell, nullptr)->ring();
    }
  }

  std::shared_ptr<detail::Shared<T>> state_;
};

// The receiving side. Move-only; dropping it unsubscribes.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& o) noexcept
      : state_(std::move(o.state_)), next_(o.next_), id_(std::exchange(o.id_, 0)), window_(std::exchange(o.window_, 0)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      next_ = o.next_;
      id_ = std::exchange(o.id_, 0);
      window_ = std::exchange(o.window_, 0);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next result without waiting: an event, a lag report, the end, or empty.
  RecvResult<T> try_recv() {
    if (!state_) return RecvResult<T>::end();
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // Waits for the next event, lag report or the end. Cancellable (see the top of this file).
  asio::awaitable<RecvResult<T>> recv() {
    if (!state_) co_return RecvResult<T>::end();
    for (;;) {
      if (auto taken = try_recv(); !taken.is_empty()) co_return taken;
      // The doorbell exists only for the wait, so an idle receiver holds nothing of the
      // executor's context.
      Doorbell bell(co_await asio::this_coro::executor);
      auto taken = co_await recv(bell);
      if (!taken.is_empty()) co_return taken;
    }
  }

  // The same with the caller's doorbell, which the caller keeps across waits (no allocation per
  // wait) and may ring itself, from anywhere: a ring that brings no event answers empty. A ring
  // left over from before the wait also ends it. `bell` belongs to the awaiting coroutine's
  // executor. Cancellable as `recv()`.
  asio::awaitable<RecvResult<T>> recv(Doorbell& bell) {
    if (!state_) co_return RecvResult<T>::end();
    {
      std::lock_guard lock(state_->mutex);
      if (auto taken = take_locked(); !taken.is_empty()) co_return taken;
      state_->bells[id_] = &bell;
    }
    Unregister unregister{this};
    co_await bell.wait();
    std::lock_guard lock(state_->mutex);
    unregister.locked();
    co_return take_locked();
  }

  // True while this receiver is subscribed to a bus.
  explicit operator bool() const { return state_ != nullptr; }

  // A new receiver at this one's place: it reads next what this one reads next (a lag included)
  // and then every later event. Its window is the bus capacity.
  Receiver copy() const {
    if (!state_) return Receiver();
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    ++s.receivers;
    auto id = s.next_receiver_id++;
    for (auto seq = std::max(next_, s.head); seq < s.tail(); ++seq) ++s.slots[static_cast<std::size_t>(seq - s.head)].remaining;
    if (s.byte_bound) s.cursors[id].next = next_;
    return Receiver(state_, next_, id);
  }

  // This receiver lags once more than `window` events are unread (the bus capacity when
  // `window` is at or below it). Narrowing below what is unread makes the next read report the
  // events beyond the window as missed.
  void set_window(std::size_t window) {
    if (!state_) return;
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    window = std::max(window, s.capacity);
    if (window == window_) return;
    if (window_ > s.capacity) s.wide.erase(s.wide.find(window_));
    if (window > s.capacity) s.wide.insert(window);
    window_ = window;
    s.fit();
  }

 private:
  friend class Sender<T>;
  Receiver(std::shared_ptr<detail::Shared<T>> state, std::uint64_t next, std::uint64_t id)
      : state_(std::move(state)), next_(next), id_(id) {}

  RecvResult<T> take_locked() {
    auto& s = *state_;
    // The oldest event within this receiver's window.
    std::uint64_t floor = std::max(s.head, s.tail() - std::min<std::uint64_t>(s.tail(), std::max(window_, s.capacity)));
    if (next_ < floor) {
      auto missed = floor - next_;
      for (auto seq = std::max(next_, s.head); seq < floor; ++seq) --s.slots[static_cast<std::size_t>(seq - s.head)].remaining;
      next_ = floor;
      s.moved(id_, next_, false);
      s.trim();
      return RecvResult<T>::lag(missed);
    }
    if (next_ < s.tail()) {
      auto& slot = s.slots[static_cast<std::size_t>(next_ - s.head)];
      ++next_;
      s.moved(id_, next_, true);
      if (--slot.remaining == 0 && &slot == &s.slots.front()) {
        s.bytes -= std::min(s.bytes, s.weight(slot.value));
        auto result = RecvResult<T>::of(std::move(slot.value));
        s.slots.pop_front();
        ++s.head;
        s.trim();
        return result;
      }
      return RecvResult<T>::of(slot.value);
    }
    if (s.closed) return RecvResult<T>::end();
    return RecvResult<T>::none();
  }

  // Takes this receiver's doorbell off the bus when its wait ends in any way (also when the
  // waiting coroutine is destroyed).
  struct Unregister {
    Receiver* self;
    bool done = false;
    // Takes the doorbell off now; the caller holds the mutex.
    void locked() {
      self->state_->bells.erase(self->id_);
      done = true;
    }
    ~Unregister() {
      if (done) return;
      std::lock_guard lock(self->state_->mutex);
      self->state_->bells.erase(self->id_);
    }
  };

  void release() {
    if (!state_) return;
    {
      auto& s = *state_;
      std::lock_guard lock(s.mutex);
      for (auto seq = std::max(next_, s.head); seq < s.tail(); ++seq) {
        --s.slots[static_cast<std::size_t>(seq - s.head)].remaining;
      }
      --s.receivers;
      if (s.byte_bound) {
        s.cursors.erase(id_);
        if (s.read_bell) std::exchange(s.read_bell, nullptr)->ring();
      }
      if (window_ > s.capacity) s.wide.erase(s.wide.find(window_));
      s.trim();
      s.fit();
    }
    state_.reset();
  }

  std::shared_ptr<detail::Shared<T>> state_;
  std::uint64_t next_ = 0;  // sequence number of the next event to read
  std::uint64_t id_ = 0;
  std::size_t window_ = 0;  // this receiver's window; the bus capacity at or below it
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  if (!state_) return Receiver<T>();
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  auto id = state_->next_receiver_id++;
  if (state_->byte_bound) state_->cursors[id].next = state_->tail();
  return Receiver<T>(state_, state_->tail(), id);
}

// A new bus: its sender and a first receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity = kCapacity) {
  Sender<T> sender(capacity);
  auto receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace bus
