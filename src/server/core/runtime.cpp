#include "server/core/runtime.hpp"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <latch>
#include <thread>

#include "platform/memory.hpp"
#include "platform/proc.hpp"
#include "server/core/error.hpp"

namespace runtime {

struct Token::Registration::Shared {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
};

Token::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Token::Registration& Token::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Token::Registration::~Registration() { reset(); }

void Token::Registration::reset() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    auto& cbs = state_->callbacks;
    cbs.erase(std::remove_if(cbs.begin(), cbs.end(), [&](auto& e) { return e.first == id_; }), cbs.end());
  }
  state_.reset();
}

Token::Token() : state_(std::make_shared<Registration::Shared>()) {}

void Token::cancel() const {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.exchange(true)) return;
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, cb] : callbacks) cb();
}

bool Token::cancelled() const { return state_->cancelled.load(); }

Token::Registration Token::on_cancel(std::function<void()> callback) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace_back(reg.id_, std::move(callback));
      return reg;
    }
  }
  callback();
  return reg;
}

namespace {

// Waits until `until`, the token's cancel or the caller's own cancellation, whichever comes first.
// The timer lives on a strand of its own; its wait starts there and every cancel is posted there,
// so no cancel runs beside the start, and one that came first is seen by the start. No coroutine
// is spawned for the wait, and the caller's frame is not touched once the wait is handed over.
asio::awaitable<void> wait_on_strand(asio::steady_timer::time_point until, const Token& token) {
  struct Wait {
    Wait(asio::strand<asio::any_io_executor> strand, asio::steady_timer::time_point until) : timer(strand, until) {}
    asio::steady_timer timer;
    Token::Registration reg;
  };
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto wait = std::make_shared<Wait>(strand, until);
  auto start = [&token, wait, strand](auto handler) {
    auto cancel = [weak = std::weak_ptr<Wait>(wait), strand] {
      asio::post(strand, [weak] {
        if (auto w = weak.lock()) w->timer.cancel();
      });
    };
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([cancel](asio::cancellation_type) { cancel(); });
    wait->reg = token.on_cancel(cancel);
    auto unlinked = asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler));
    asio::post(strand, [wait, token = token, h = std::move(unlinked)]() mutable {
      wait->timer.async_wait(std::move(h));
      if (token.cancelled()) wait->timer.cancel();
    });
  };
  auto done = asio::as_tuple(asio::use_awaitable);
  auto waiting = asio::async_initiate<decltype(done), void(boost::system::error_code)>(start, done);
  co_await std::move(waiting);
}

}  // namespace

asio::awaitable<void> Token::wait() const {
  while (!cancelled()) co_await wait_on_strand(asio::steady_timer::time_point::max(), *this);
  co_return;
}

Token Token::child() const {
  Token c;
  auto child_state = c.state_;
  auto link = std::make_shared<Registration>(on_cancel([weak = std::weak_ptr(child_state)] {
    if (auto s = weak.lock()) {
      Token t;
      t.state_ = s;
      t.cancel();
    }
  }));
  c.parent_link_ = std::move(link);
  return c;
}

namespace {

// The blocking pool: an Asio pool without threads of its own, run by threads that this file starts
// and joins. Asio's own pool, when a thread of it cannot be started, joins the ones it started,
// which never end: the failure would hang instead of being reported.
struct Pool {
  asio::thread_pool pool{0};
  std::vector<std::thread> threads;

  // Starts `count` threads; when one cannot be started, stops and joins those started and throws.
  explicit Pool(unsigned count) {
    try {
      for (unsigned i = 0; i < count; ++i) threads.emplace_back([this] { pool.attach(); });
    } catch (...) {
      pool.stop();
      for (auto& t : threads) t.join();
      throw;
    }
  }
  // Lets the threads end once no work is left, and joins them.
  void join() {
    pool.wait();
    for (auto& t : threads) t.join();
    threads.clear();
  }
  // A pool never joined (one left to the program's exit) is stopped and joined as Asio's own is:
  // a joinable thread must not be destroyed.
  ~Pool() {
    if (threads.empty()) return;
    pool.stop();
    for (auto& t : threads) t.join();
  }
};

std::mutex pool_mutex;
std::unique_ptr<Pool> pool;

unsigned pool_threads() { return std::max(4u, platform::proc::usable_cpus() * 2); }
}  // namespace

asio::thread_pool& blocking_pool() {
  std::lock_guard lock(pool_mutex);
  if (!pool) pool = std::make_unique<Pool>(pool_threads());
  return pool->pool;
}

void start_blocking_pool() { (void)blocking_pool(); }

AsyncLock& slow_permits(Slow kind) {
  static AsyncLock git(std::max(1u, pool_threads() / 4));
  static AsyncLock walk(std::max(1u, pool_threads() / 4));
  static AsyncLock page(std::max(1u, pool_threads() / 4));
  switch (kind) {
    case Slow::git: return git;
    case Slow::walk: return walk;
    case Slow::page: return page;
  }
  return git;
}

void stop_blocking_pool() {
  std::unique_ptr<Pool> p;
  {
    std::lock_guard lock(pool_mutex);
    p = std::move(pool);
  }
  if (p) p->join();
}

Runtime::Runtime(unsigned workers, Fail fail)
    : fail_(fail), io_(static_cast<int>(workers)), idle_(asio::make_work_guard(io_)) {}

Runtime::~Runtime() {
  stop();
  join();
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(Fail fail, Caller caller) {
  const unsigned workers = std::max(2u, platform::proc::usable_cpus());
  // Before the runtime's first thread: every thread then shares the bounded arenas.
  platform::bound_allocator_arenas(workers);
  std::unique_ptr<Runtime> built;
  // Every worker takes its arena before any thread of the blocking pool allocates, so no two
  // workers share one: two that did would contend for its lock at each allocation, and every
  // request makes many. Started workers are joined before `taken` goes, on a failed start too.
  const unsigned first = caller == Caller::works ? 1 : 0;
  std::latch taken(workers - first);
  try {
    built.reset(new Runtime(workers, fail));
    for (unsigned i = first; i < workers; ++i)
      built->workers_.emplace_back([rt = built.get(), &taken] {
        platform::take_allocator_arena();
        taken.count_down();
        rt->run();
      });
    taken.wait();
    start_blocking_pool();
  } catch (const std::exception& e) {
    // The workers started have run nothing: the stop ends them, and they are joined with the pool.
    built.reset();
    stop_blocking_pool();
    return std::unexpected(std::string("Failed building the Runtime: ") + e.what());
  }
  return built;
}

void Runtime::run() {
  try {
    io_.run();
  } catch (...) {
    fail_(server::ApiError::from_current().message);
  }
}

void Runtime::join() {
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  stop_blocking_pool();
}

namespace {
// A give-back is posted and has not started yet.
std::atomic<bool> give_back_pending{false};
}  // namespace

void give_back_memory() {
  if (give_back_pending.exchange(true)) return;
  asio::post(blocking_pool(), [] {
    give_back_pending = false;
    platform::release_free_memory();
  });
}

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration d, const Token& token) {
  if (token.cancelled()) co_return false;
  Token copy = token;
  auto until = asio::steady_timer::clock_type::now() + d;
  co_await wait_on_strand(until, copy);
  co_return !copy.cancelled();
}

struct AsyncLock::Waiter {
  asio::any_io_executor executor;
  asio::any_completion_handler<void(boost::system::error_code)> handler;
};

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  auto ex = co_await asio::this_coro::executor;
  auto initiation = [this, ex](auto handler) {
    std::unique_lock lock(mutex_);
    if (free_ > 0) {
      --free_;
      lock.unlock();
      asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code()); });
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Waiter>(Waiter{ex, std::move(handler)});
    waiters_.push_back(waiter);
    // A waiter that gives up leaves the queue; one that was handed the permit already keeps it.
    if (slot.is_connected()) {
      slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
        std::shared_ptr<Waiter> gone;
        {
          std::lock_guard lock(mutex_);
          auto it = std::find(waiters_.begin(), waiters_.end(), weak.lock());
          if (it == waiters_.end() || !*it) return;
          gone = std::move(*it);
          waiters_.erase(it);
        }
        auto ex = gone->executor;
        asio::post(ex, [gone] { std::move(gone->handler)(asio::error::operation_aborted); });
      });
    }
  };
  auto token = asio::use_awaitable;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(std::move(initiation),
                                                                                                token);
  co_return Guard(this);
}

std::optional<AsyncLock::Guard> AsyncLock::try_lock() {
  std::lock_guard lock(mutex_);
  if (free_ == 0) return std::nullopt;
  --free_;
  return Guard(this);
}

std::size_t AsyncLock::waiting() {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void AsyncLock::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.erase(waiters_.begin());
  }
  // The permit passes straight to the next waiter.
  auto ex = next->executor;
  asio::post(ex, [next] { std::move(next->handler)(boost::system::error_code()); });
}

}  // namespace runtime
