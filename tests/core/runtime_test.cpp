// The shared runtime pieces: cancellation tokens and their waits on a multi-threaded executor.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "server/core/runtime.hpp"
#include "support.hpp"

namespace {

// Many waits whose token is cancelled while they start, on a plain (unserialised) executor run
// by several threads: every wait ends. A lost cancel would leave a wait pending for ever.
TEST(RuntimeToken, WaitsEndWhenTheTokenIsCancelledWhileTheyStart) {
  constexpr int kWaits = 2000;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  std::atomic<int> waited{0}, slept{0};
  for (int i = 0; i < kWaits; ++i) {
    runtime::Token token;
    asio::co_spawn(
        io,
        [token, &waited]() -> asio::awaitable<void> {
          co_await token.wait();
          ++waited;
          co_return;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [token, &slept]() -> asio::awaitable<void> {
          bool full = co_await runtime::sleep_for(std::chrono::hours(1), token);
          if (!full) ++slept;
          co_return;
        },
        asio::detached);
    token.cancel();
  }
  test::until([&] { return waited == kWaits && slept == kWaits; }, std::chrono::seconds(30));
  EXPECT_EQ(waited.load(), kWaits);
  EXPECT_EQ(slept.load(), kWaits);
  io.stop();
  for (auto& t : threads) t.join();
}

// Races of two waits whose tokens are cancelled together from another thread: the loser is
// cancelled by the race while it is ending by itself. Every race ends, and nothing of the loser is
// touched after it has gone (the fault this guards against crashed the process).
TEST(RuntimeToken, RacesOfWaitsEndingTogetherAllEnd) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kRaces = 2000;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  std::atomic<int> started{0}, ended{0};
  std::vector<std::pair<runtime::Token, runtime::Token>> tokens(kRaces);
  for (auto& [a, b] : tokens) {
    asio::co_spawn(
        asio::make_strand(io),
        [a, b, &started, &ended]() -> asio::awaitable<void> {
          auto first = a.wait();
          auto second = runtime::sleep_for(std::chrono::hours(1), b);
          ++started;
          co_await (std::move(first) || std::move(second));
          ++ended;
          co_return;
        },
        asio::detached);
  }
  EXPECT_TRUE(test::until([&] { return started == kRaces; }, std::chrono::seconds(30)));
  for (auto& [a, b] : tokens) {
    a.cancel();
    b.cancel();
  }
  test::until([&] { return ended == kRaces; }, std::chrono::seconds(30));
  EXPECT_EQ(ended.load(), kRaces);
  io.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
