// The shared runtime pieces: cancellation tokens and their waits on a multi-threaded executor.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "server/core/runtime.hpp"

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
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((waited < kWaits || slept < kWaits) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(waited.load(), kWaits);
  EXPECT_EQ(slept.load(), kWaits);
  io.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
