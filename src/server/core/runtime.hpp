// The pieces of the async runtime that the whole server shares: the runtime that both programs
// build, the cancellation token, the blocking pool with its helper, the asynchronous one-permit
// lock, and the memory given back after large work.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace runtime {

// A program's runtime: the event loop, run by one worker thread per CPU the process may run on (at
// least two), and the blocking pool. Each program builds it with `build` before anything else of
// it runs.
class Runtime {
 public:
  // Ends the program when a failure escapes a task on a worker (memory that cannot be had, a
  // thread that cannot start): writes the program's failure line with the failure's message and
  // ends the process without returning.
  using Fail = void (*)(const std::string& message);
  // Whether the thread that builds the runtime is one of its workers (it calls `run`), or every
  // worker is a thread of the runtime's own.
  enum class Caller { works, apart };

  // Bounds the allocator's arenas to one per worker, then creates the event loop and starts the
  // workers, each attached to an arena of its own (but for the last one when the caller is not a
  // worker: it shares the caller's), and then the blocking pool's threads, which share those
  // arenas. The event loop runs until `stop`, idle or not. When
  // the system refuses a part (an allocation, a thread), the threads already started are stopped
  // and joined, nothing has run, and the error is "Failed building the Runtime: <cause>".
  static std::expected<std::unique_ptr<Runtime>, std::string> build(Fail fail, Caller caller);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the event loop and joins as `join` does.
  ~Runtime();

  asio::io_context& io() { return io_; }
  // The calling thread's work as a worker: runs the event loop until it stops.
  void run();
  // Ends every worker's run of the event loop; pending tasks are dropped, neither run nor unwound.
  void stop() { io_.stop(); }
  // Waits for the workers to end, then joins the blocking pool's threads (running work is waited for).
  void join();

 private:
  Runtime(unsigned workers, Fail fail);
  Fail fail_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> idle_;
  std::vector<std::thread> workers_;
};

// A cancellation token. Copies share one state: cancel once, query, await, register callbacks.
class Token {
 public:
  Token();
  void cancel() const;
  bool cancelled() const;

  // A callback runs once, on the thread that cancels (or at once when already cancelled). It must
  // not block. The registration ends when the returned handle goes.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void reset();

   private:
    friend class Token;
    struct Shared;
    std::shared_ptr<Shared> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

  // Completes once the token is cancelled.
  asio::awaitable<void> wait() const;

  // A child token: cancelled with its parent, or on its own.
  Token child() const;

 private:
  std::shared_ptr<Registration::Shared> state_;
  std::shared_ptr<Registration> parent_link_;
};

// The blocking pool: file work, synchronous git and directory walks run here. It is started on
// first use; when its threads cannot all be started, those started end and the call throws (the
// next call tries again).
asio::thread_pool& blocking_pool();
// Starts the blocking pool now, as part of building the runtime; throws as `blocking_pool`.
void start_blocking_pool();
// Joins the blocking pool's threads (waits for running work). Called once at program end.
void stop_blocking_pool();

// Gives the memory that is free in the allocator back to the system, on the blocking pool. Calls
// that come while one waits to run are folded into it; one that comes while it runs is run after.
// It costs time in proportion to the heap: called after work that freed much, never per request.
void give_back_memory();
// An answer or a report of git at least this large is followed by `give_back_memory` once it is
// freed.
inline constexpr std::size_t kLargeAnswer = 4 * 1024 * 1024;
// A request body at least this large is followed by `give_back_memory` once it is answered: the
// value read from it may have taken many times its size.
inline constexpr std::size_t kLargeBody = 1024 * 1024;

// Runs `task` on `ex`, an executor that runs one handler at a time (a strand), and resumes the
// caller on the caller's own executor with the task's result or exception. The caller's
// cancellation (a race it lost, a stop) reaches the task through a call posted to `ex` that does
// nothing once the task has ended. Boost's own forwarding posts a call holding a pointer into the
// spawned task's state, which a task ending at that moment leaves dangling; it is never used.
template <class T, class Executor>
asio::awaitable<T> run_apart(Executor ex, asio::awaitable<T> task) {
  // Touched only on `ex`.
  struct Link {
    asio::cancellation_signal signal;
    bool done = false;
  };
  struct Mark {
    Link& link;
    ~Mark() { link.done = true; }
  };
  auto link = std::make_shared<Link>();
  auto body = [](std::shared_ptr<Link> link, asio::awaitable<T> task) -> asio::awaitable<T> {
    Mark mark{*link};
    co_return co_await std::move(task);
  };
  auto start = [ex, link, &body, &task](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto own = asio::bind_cancellation_slot(link->signal.slot(), std::move(handler));
    asio::co_spawn(ex, body(link, std::move(task)), std::move(own));
    // Only now, with the task's own forwarding in place, may a cancel be posted to it.
    if (slot.is_connected()) {
      slot.assign([ex, link](asio::cancellation_type type) {
        asio::post(ex, [link, type] {
          if (!link->done) link->signal.emit(type);
        });
      });
    }
  };
  using Signature = typename decltype([] {
    if constexpr (std::is_void_v<T>) return std::type_identity<void(std::exception_ptr)>();
    else return std::type_identity<void(std::exception_ptr, T)>();
  }())::type;
  auto running = asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(start, asio::use_awaitable);
  co_return co_await std::move(running);
}

// Work on the blocking pool cannot be interrupted: the caller's cancellation is not forwarded.
inline auto uninterrupted() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

// Runs `f` on the blocking pool and resumes the calling coroutine on its own executor. The caller
// waits for `f` to end even when cancelled.
template <class F>
auto blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    auto task = [f = std::move(f)]() mutable -> asio::awaitable<void> {
      f();
      co_return;
    };
    auto spawned = asio::co_spawn(blocking_pool(), std::move(task), uninterrupted());
    co_await std::move(spawned);
  } else {
    auto task = [f = std::move(f)]() mutable -> asio::awaitable<std::optional<R>> {
      co_return std::optional<R>(f());
    };
    auto spawned = asio::co_spawn(blocking_pool(), std::move(task), uninterrupted());
    auto result = co_await std::move(spawned);
    co_return std::move(*result);
  }
}

// Sleeps for `d`; returns false when the token was cancelled first.
asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration d, const Token& token);

// An asynchronous lock with a fixed number of permits (one by default), held across waits. A
// waiter holds no thread; permits pass to waiters oldest first.
class AsyncLock {
 public:
  explicit AsyncLock(std::size_t permits = 1) : free_(permits) {}

  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock();
    }

   private:
    AsyncLock* lock_ = nullptr;
  };

  // Waits for the permit. A wait that is cancelled leaves the queue and ends with
  // `asio::error::operation_aborted` (thrown), holding nothing.
  asio::awaitable<Guard> lock();
  // Takes a permit when one is free; an empty optional otherwise.
  std::optional<Guard> try_lock();
  // How many waits are queued for a permit now.
  std::size_t waiting();

 private:
  void unlock();
  std::mutex mutex_;
  std::size_t free_;
  struct Waiter;
  std::vector<std::shared_ptr<Waiter>> waiters_;  // oldest first
};

// The kinds of slow outside work. Each kind runs on the blocking pool under its own share of the
// pool's threads (a quarter, at least one), so that together they never occupy every thread:
// other blocking work, such as a file read, waits at most behind its own kind.
enum class Slow { git, walk, page };
// The permits of a kind of slow work.
AsyncLock& slow_permits(Slow kind);

// `blocking(f)` under a permit of `kind`: the wait for the permit holds no thread.
template <class F>
auto blocking(Slow kind, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  auto permit = slow_permits(kind).lock();
  auto guard = co_await std::move(permit);
  auto pending = blocking(std::move(f));
  co_return co_await std::move(pending);
}

}  // namespace runtime
