#include "server/core/bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "server/core/runtime.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using Kind = bus::RecvResult<int>::Kind;

// Runs a coroutine on a fresh io_context until it finishes and returns its value.
template <class F>
auto run(F f) {
  asio::io_context io;
  auto future = asio::co_spawn(io, f(), asio::use_future);
  io.run();
  return future.get();
}

TEST(Bus, DeliversEventsInOrderToEveryReceiver) {
  bus::Sender<int> tx;
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tx.send(i), 2u);
  for (auto* rx : {&a, &b}) {
    for (int i = 0; i < 5; ++i) {
      auto r = rx->try_recv();
      ASSERT_TRUE(r.is_event());
      EXPECT_EQ(*r.event, i);
    }
    EXPECT_TRUE(rx->try_recv().is_empty());
  }
}

TEST(Bus, SendWithoutReceiverIsDroppedAndNewReceiverStartsWithNextEvent) {
  bus::Sender<std::string> tx;
  EXPECT_EQ(tx.send("before"), 0u);
  auto rx = tx.subscribe();
  EXPECT_TRUE(rx.try_recv().is_empty());
  tx.send("after");
  auto late = tx.subscribe();
  tx.send("last");

  auto r = rx.try_recv();
  ASSERT_TRUE(r.is_event());
  EXPECT_EQ(*r.event, "after");
  EXPECT_EQ(*rx.try_recv().event, "last");
  auto l = late.try_recv();
  ASSERT_TRUE(l.is_event());
  EXPECT_EQ(*l.event, "last");
  EXPECT_TRUE(late.try_recv().is_empty());
}

TEST(Bus, DroppedReceiverNoLongerCounts) {
  bus::Sender<int> tx;
  {
    auto rx = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 1u);
    tx.send(1);
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(2), 0u);
}

// A slow receiver learns how many events it missed and continues with the oldest held one.
TEST(Bus, LaggingReceiverLearnsMissedCountThenGetsOldestHeld) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::uint64_t missed;
  };
  for (auto c : {Case{512, 513, 1}, Case{512, 1000, 488}, Case{4, 10, 6}, Case{1, 3, 2}}) {
    SCOPED_TRACE(c.capacity);
    bus::Sender<int> tx(c.capacity);
    auto slow = tx.subscribe();
    for (int i = 0; i < c.sent; ++i) tx.send(i);

    auto r = slow.try_recv();
    ASSERT_TRUE(r.is_lagged());
    EXPECT_EQ(r.missed, c.missed);
    for (int i = static_cast<int>(c.missed); i < c.sent; ++i) {
      auto e = slow.try_recv();
      ASSERT_TRUE(e.is_event());
      EXPECT_EQ(*e.event, i);
    }
    EXPECT_TRUE(slow.try_recv().is_empty());
  }
}

// With a byte bound the bus holds events while their weights fit, so a receiver that falls that
// many bytes behind lags although fewer events than the capacity wait for it.
TEST(Bus, ByteBoundDropsOldestEventsBeyondItsWeight) {
  struct Case {
    std::vector<int> weights;  // each event's value is its weight
    std::size_t bound;
    std::uint64_t missed;
  };
  for (auto c : {Case{{4, 4, 4}, 12, 0}, Case{{4, 4, 4, 1}, 12, 1}, Case{{10, 10, 10}, 15, 2},
                 Case{{30}, 15, 0}, Case{{30, 1}, 15, 1}, Case{{1, 1, 1, 1, 1, 1}, 100, 2}}) {
    SCOPED_TRACE(c.bound);
    bus::Sender<int> tx(4, c.bound, [](const int& v) { return static_cast<std::size_t>(v); });
    auto slow = tx.subscribe();
    for (int w : c.weights) tx.send(w);
    std::size_t first = 0;
    auto r = slow.try_recv();
    if (c.missed) {
      ASSERT_TRUE(r.is_lagged());
      EXPECT_EQ(r.missed, c.missed);
      first = c.missed;
      r = slow.try_recv();
    }
    for (std::size_t i = first; i < c.weights.size(); ++i) {
      ASSERT_TRUE(r.is_event());
      EXPECT_EQ(*r.event, c.weights[i]);
      r = slow.try_recv();
    }
    EXPECT_TRUE(r.is_empty());
    // What the receiver read no longer counts against the bound.
    tx.send(static_cast<int>(c.bound));
    auto next = slow.try_recv();
    ASSERT_TRUE(next.is_event());
    EXPECT_EQ(*next.event, static_cast<int>(c.bound));
  }
}

TEST(Bus, LagOfOneReceiverDoesNotAffectAnother) {
  bus::Sender<int> tx(3);
  auto fast = tx.subscribe();
  auto slow = tx.subscribe();
  for (int i = 0; i < 6; ++i) {
    tx.send(i);
    auto r = fast.try_recv();
    ASSERT_TRUE(r.is_event());
    EXPECT_EQ(*r.event, i);
  }
  auto r = slow.try_recv();
  ASSERT_TRUE(r.is_lagged());
  EXPECT_EQ(r.missed, 3u);
  EXPECT_EQ(*slow.try_recv().event, 3);
  // After catching up, the slow receiver sees new events like the fast one.
  EXPECT_EQ(*slow.try_recv().event, 4);
  EXPECT_EQ(*slow.try_recv().event, 5);
  tx.send(6);
  EXPECT_EQ(*slow.try_recv().event, 6);
  EXPECT_EQ(*fast.try_recv().event, 6);
}

// A receiver with a wider window is held that many events; one at the capacity beside it still
// lags at the capacity, and a window narrowed below what is unread reports the excess as missed.
TEST(Bus, WidenedReceiverIsHeldItsWindowAndOthersLagAtTheCapacity) {
  struct Case {
    std::size_t window;
    int sent;
    std::size_t narrowed;  // the window set after the sends; 0: left as it was
    std::uint64_t missed;  // of the widened receiver
  };
  for (auto c : {Case{16, 12, 0, 0}, Case{16, 16, 0, 0}, Case{16, 20, 0, 4}, Case{16, 12, 4, 8}, Case{2, 10, 0, 6}}) {
    SCOPED_TRACE(testing::Message() << c.window << " " << c.sent << " " << c.narrowed);
    bus::Sender<int> tx(4);
    auto wide = tx.subscribe();
    auto plain = tx.subscribe();
    wide.set_window(c.window);
    for (int i = 0; i < c.sent; ++i) tx.send(i);
    if (c.narrowed) wide.set_window(c.narrowed);

    auto first = static_cast<int>(c.missed);
    if (c.missed) {
      auto r = wide.try_recv();
      ASSERT_TRUE(r.is_lagged());
      EXPECT_EQ(r.missed, c.missed);
    }
    for (int i = first; i < c.sent; ++i) {
      auto e = wide.try_recv();
      ASSERT_TRUE(e.is_event());
      EXPECT_EQ(*e.event, i);
    }
    EXPECT_TRUE(wide.try_recv().is_empty());

    auto r = plain.try_recv();
    if (c.sent > 4) {
      ASSERT_TRUE(r.is_lagged());
      EXPECT_EQ(r.missed, static_cast<std::uint64_t>(c.sent - 4));
      r = plain.try_recv();
    }
    ASSERT_TRUE(r.is_event());
    EXPECT_EQ(*r.event, std::max(0, c.sent - 4));
  }
}

// Events read by every receiver, a widened one among them, are let go; so are those a dropped
// widened receiver had not read, and the bus holds the capacity again.
TEST(Bus, WidenedReceiverHoldsNothingOnceGone) {
  auto count = std::make_shared<int>(0);
  bus::Sender<std::shared_ptr<int>> tx(4);
  auto plain = tx.subscribe();
  {
    auto wide = tx.subscribe();
    wide.set_window(64);
    for (int i = 0; i < 32; ++i) tx.send(count);
    EXPECT_EQ(count.use_count(), 33);
  }
  EXPECT_EQ(count.use_count(), 5);  // what `plain` may still read: the newest 4
  tx.send(count);
  EXPECT_EQ(count.use_count(), 5);
}

TEST(Bus, ClosesWhenLastSenderGoesAfterDrainingHeldEvents) {
  std::optional<bus::Sender<int>> tx(std::in_place);
  auto rx = tx->subscribe();
  std::optional<bus::Sender<int>> copy(*tx);
  tx->send(1);
  tx->send(2);
  tx.reset();
  EXPECT_TRUE(rx.try_recv().is_event());
  copy->send(3);
  copy.reset();  // the last sender
  EXPECT_EQ(*rx.try_recv().event, 2);
  EXPECT_EQ(*rx.try_recv().event, 3);
  EXPECT_TRUE(rx.try_recv().is_closed());
  EXPECT_TRUE(rx.try_recv().is_closed());
}

TEST(Bus, AsyncReceiveDrainsThenReportsClosed) {
  auto results = run([]() -> asio::awaitable<std::vector<bus::RecvResult<int>>> {
    auto [tx, rx] = bus::channel<int>();
    tx.send(7);
    tx.send(8);
    { auto gone = std::move(tx); }
    std::vector<bus::RecvResult<int>> out;
    for (int i = 0; i < 3; ++i) out.push_back(co_await rx.recv());
    co_return out;
  });
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(*results[0].event, 7);
  EXPECT_EQ(*results[1].event, 8);
  EXPECT_TRUE(results[2].is_closed());
}

// A receiver waiting on its executor is woken by a send from a plain thread that holds a mutex,
// and the wake-up runs on the receiver's executor, not on the sending thread.
TEST(Bus, SendFromOtherThreadWakesWaitingReceiverOnItsExecutor) {
  auto [tx, rx] = bus::channel<std::shared_ptr<const std::string>>();
  asio::io_context io;
  std::thread::id resumed_on;
  std::string got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await rx.recv();
        resumed_on = std::this_thread::get_id();
        if (r.is_event()) got = **r.event;
      },
      asio::detached);
  std::mutex held;
  std::thread sender([&, tx = std::move(tx)] {
    EXPECT_TRUE(test::until([&] { return tx.waiting() == 1; }));
    std::lock_guard lock(held);
    tx.send(std::make_shared<const std::string>("hello"));
  });
  io.run();
  sender.join();
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(Bus, ClosingFromOtherThreadWakesWaitingReceiver) {
  auto [tx, rx] = bus::channel<int>();
  asio::io_context io;
  std::optional<bus::RecvResult<int>> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await rx.recv(); }, asio::detached);
  std::thread closer([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(test::until([&] { return tx.waiting() == 1; }));
    auto gone = std::move(tx);
  });
  io.run();
  closer.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is_closed());
}

// Several OS threads send at once while one coroutine receives on a thread pool: every event is
// either received or counted as missed, and each thread's events arrive in their sending order.
TEST(Bus, ConcurrentSendersWithAsyncReceiverLoseNothingUncounted) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  bus::Sender<std::pair<int, int>> tx(64);
  auto rx = tx.subscribe();
  asio::thread_pool pool(2);
  std::atomic<std::uint64_t> received{0}, missed{0};
  std::atomic<bool> ordered{true};
  auto done = asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        std::vector<int> last(kThreads, -1);
        for (;;) {
          auto r = co_await rx.recv();
          if (r.is_closed()) break;
          if (r.is_lagged()) {
            missed += r.missed;
            continue;
          }
          auto [thread, n] = *r.event;
          if (n <= last[thread]) ordered = false;
          last[thread] = n;
          ++received;
        }
      },
      asio::use_future);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([t, tx] {
      for (int i = 0; i < kPerThread; ++i) tx.send({t, i});
    });
  }
  for (auto& s : senders) s.join();
  { auto gone = std::move(tx); }
  done.get();
  pool.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(received + missed, std::uint64_t{kThreads} * kPerThread);
  EXPECT_GT(received.load(), 0u);
}

// A wait raced against a timer with `||` ends when the timer fires and loses no event: the next
// receive still gets what is sent afterwards.
TEST(Bus, ReceiveRacedWithTimerIsCancelledCleanly) {
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = bus::channel<nlohmann::json>();
  asio::io_context io;
  std::vector<std::string> log;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        auto first = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
        log.push_back(first.index() == 1 ? "timer" : "event");

        tx.send({{"type", "ping"}});
        timer.expires_after(10s);
        auto second = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
        if (second.index() == 0) log.push_back(std::get<0>(second).event->at("type").get<std::string>());
      },
      asio::detached);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"timer", "ping"}));
}

// A wait raced against a cancellation token ends when another thread cancels the token.
TEST(Bus, ReceiveRacedWithTokenEndsOnCancel) {
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = bus::channel<int>();
  runtime::Token token;
  asio::io_context io;
  int outcome = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The operands start in order, each up to its first wait: once the receive waits, the
        // token's wait is registered too.
        auto r = co_await (token.wait() || rx.recv());
        outcome = static_cast<int>(r.index());
      },
      asio::detached);
  std::thread canceller([token, &tx] {
    EXPECT_TRUE(test::until([&] { return tx.waiting() == 1; }));
    token.cancel();
  });
  io.run();
  canceller.join();
  EXPECT_EQ(outcome, 0);
  // The receiver is still subscribed and usable.
  tx.send(5);
  auto r = rx.try_recv();
  ASSERT_TRUE(r.is_event());
  EXPECT_EQ(*r.event, 5);
}

TEST(Bus, ReadEventsAreReleasedOnceEveryReceiverHasThem) {
  bus::Sender<std::shared_ptr<int>> tx;
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  tx.send(std::move(value));
  a.try_recv();
  EXPECT_FALSE(watch.expired());  // b has not read it yet
  auto r = b.try_recv();
  r = {};
  EXPECT_TRUE(watch.expired());

  auto other = std::make_shared<int>(2);
  watch = other;
  tx.send(std::move(other));
  a.try_recv();
  { auto gone = std::move(b); }  // the unread copy goes with its receiver
  EXPECT_TRUE(watch.expired());
}

TEST(Bus, MovedReceiverKeepsItsPlace) {
  bus::Sender<int> tx;
  auto rx = tx.subscribe();
  tx.send(1);
  bus::Receiver<int> moved = std::move(rx);
  tx.send(2);
  EXPECT_EQ(*moved.try_recv().event, 1);
  EXPECT_EQ(*moved.try_recv().event, 2);
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_EQ(tx.send(3), 1u);
}

}  // namespace

namespace {

// A wait on the caller's doorbell: a ring without an event answers empty (also one rung before
// the wait), an event answers it, and the same doorbell serves wait after wait.
TEST(Bus, WaitOnTheCallersDoorbellEndsOnEventOrRing) {
  auto [tx, rx] = bus::channel<int>();
  asio::io_context io;
  std::vector<std::string> log;
  asio::co_spawn(
      io,
      [&, tx = std::move(tx)]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        bus::Doorbell bell(executor);
        auto describe = [](const bus::RecvResult<int>& r) {
          return r.is_event() ? std::to_string(*r.event) : r.is_empty() ? std::string("rung") : std::string("other");
        };
        bell.ring();
        bell.ring();  // rings before one wait count as one
        log.push_back(describe(co_await rx.recv(bell)));
        tx.send(1);
        log.push_back(describe(co_await rx.recv(bell)));
        asio::steady_timer timer(executor, 10ms);
        timer.async_wait([&bell](const boost::system::error_code&) { bell.ring(); });
        log.push_back(describe(co_await rx.recv(bell)));
        std::thread sender([&tx] {
          EXPECT_TRUE(test::until([&] { return tx.waiting() == 1; }));
          tx.send(2);
        });
        log.push_back(describe(co_await rx.recv(bell)));
        sender.join();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"rung", "1", "rung", "2"}));
}


// A byte-bound bus knows how far behind each receiver is, and counts only one that read since
// the time given and has not lagged.
TEST(Bus, BehindCountsReceiversThatReadSinceAndHaveNotLagged) {
  using Clock = std::chrono::steady_clock;
  auto weigh = [](const int& v) { return static_cast<std::size_t>(v); };
  struct Case {
    const char* name;
    std::vector<int> sent;  // each event's value is its weight
    std::size_t read;       // events the receiver read first (0: none)
    bool lag;               // it read a lag report first
    std::size_t events, bytes;
    bool behind;
  };
  // Capacity 8, byte bound 100.
  for (auto c : {
           Case{"one read, 3 left within both limits", {1, 1, 1, 1}, 1, false, 3, 10, false},
           Case{"one read, 4 left over the event limit", {1, 1, 1, 1, 1}, 1, false, 3, 10, true},
           Case{"one read, 11 of weight left over the byte limit", {1, 5, 6}, 1, false, 3, 10, true},
           Case{"one read, 10 of weight left at the byte limit", {1, 5, 5}, 1, false, 3, 10, false},
           Case{"never read: keeps up", {1, 1, 1, 1, 1, 1}, 0, false, 3, 10, false},
           Case{"read everything", {1, 1, 1, 1, 1, 1}, 6, false, 3, 10, false},
           Case{"lagged past the capacity: not waited for", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1, true, 3, 10, false},
       }) {
    SCOPED_TRACE(c.name);
    bus::Sender<int> tx(8, 100, weigh);
    auto rx = tx.subscribe();
    auto quiet = tx.subscribe();  // never reads: never counts
    std::size_t first = c.lag ? 0 : c.read;
    for (std::size_t i = 0; i < first; ++i) tx.send(c.sent[i]);
    for (std::size_t i = 0; i < first; ++i) ASSERT_TRUE(rx.try_recv().is_event());
    for (std::size_t i = first; i < c.sent.size(); ++i) tx.send(c.sent[i]);
    if (c.lag) {
      ASSERT_TRUE(rx.try_recv().is_lagged());
      ASSERT_TRUE(rx.try_recv().is_event());
      // Back within the window after its lag report, it counts again: 7 events unread.
      EXPECT_TRUE(tx.behind(c.events, c.bytes, Clock::now() - 1s));
      // Then the bus drops past it once more.
      for (std::size_t i = 0; i < 8; ++i) tx.send(1);
    }
    EXPECT_EQ(tx.behind(c.events, c.bytes, Clock::now() - 1s), c.behind);
    // A receiver whose last read is older than `since` counts as stopped.
    EXPECT_FALSE(tx.behind(c.events, c.bytes, Clock::now() + 1s));
  }
  // A bus without a byte bound tracks nothing.
  bus::Sender<int> plain;
  auto rx = plain.subscribe();
  for (int i = 0; i < 10; ++i) plain.send(i);
  ASSERT_TRUE(rx.try_recv().is_event());
  EXPECT_FALSE(plain.behind(0, 0, Clock::now() - 1s));
}

// The read bell rings once at the next read, at a receiver's going or at the close, and not
// after it was taken back.
TEST(Bus, ReadBellRingsAtTheNextReadAGoneReceiverOrTheClose) {
  using namespace asio::experimental::awaitable_operators;
  auto weigh = [](const int& v) { return static_cast<std::size_t>(v); };
  auto log = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> log;
    auto executor = co_await asio::this_coro::executor;
    bus::Doorbell bell(executor);
    // Whether the bell rang within 20 ms.
    auto rang = [&]() -> asio::awaitable<bool> {
      asio::steady_timer timer(executor, 20ms);
      auto first = co_await (bell.wait() || timer.async_wait(asio::use_awaitable));
      co_return first.index() == 0;
    };
    auto tx = std::make_optional<bus::Sender<int>>(8, 100, weigh);
    auto a = tx->subscribe();
    auto b = std::make_optional(tx->subscribe());
    tx->send(1);
    tx->send(2);
    tx->ring_on_read(bell);
    log.push_back(co_await rang() ? "rang before a read" : "quiet before a read");
    (void)a.try_recv();
    log.push_back(co_await rang() ? "rang at a read" : "quiet at a read");
    (void)a.try_recv();
    log.push_back(co_await rang() ? "rang again" : "once only");
    tx->ring_on_read(bell);
    tx->forget_ring(bell);
    (void)b->try_recv();
    log.push_back(co_await rang() ? "rang after forget" : "forgotten");
    tx->ring_on_read(bell);
    b.reset();
    log.push_back(co_await rang() ? "rang at a going" : "quiet at a going");
    tx->ring_on_read(bell);
    tx.reset();
    log.push_back(co_await rang() ? "rang at the close" : "quiet at the close");
    co_return log;
  });
  EXPECT_EQ(log, (std::vector<std::string>{"quiet before a read", "rang at a read", "once only", "forgotten",
                                           "rang at a going", "rang at the close"}));
}

// A doorbell whose wait lost a race still rings for the next wait.
TEST(Bus, ADoorbellWhoseWaitWasCancelledRingsAgain) {
  using namespace asio::experimental::awaitable_operators;
  auto winners = run([]() -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> winners;
    auto executor = co_await asio::this_coro::executor;
    bus::Doorbell bell(executor);
    for (int round = 0; round < 3; ++round) {
      asio::steady_timer timer(executor, 10ms);
      winners.push_back((co_await (bell.wait() || timer.async_wait(asio::use_awaitable))).index());
      bell.ring();
      timer.expires_after(10s);
      winners.push_back((co_await (bell.wait() || timer.async_wait(asio::use_awaitable))).index());
    }
    co_return winners;
  });
  EXPECT_EQ(winners, (std::vector<std::size_t>{1, 0, 1, 0, 1, 0}));
}

}  // namespace
