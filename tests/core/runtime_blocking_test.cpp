// Work handed to the blocking pool arrives intact and its answer comes back to the caller.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>

#include "server/core/runtime.hpp"

namespace {

TEST(RuntimeBlocking, CarriesCapturedValuesThereAndBack) {
  asio::io_context io;
  auto run = [&]() -> asio::awaitable<std::string> {
    std::string short_text = "short", long_text(200, 'x');
    // A short string usually sits inside the string object and a 200-character one on the heap, so
    // the closure's moves must handle both kinds of storage.
    auto join = [a = std::move(short_text), b = std::move(long_text)] { return a + "/" + std::to_string(b.size()); };
    auto task = runtime::blocking(std::move(join));
    std::string joined = co_await std::move(task);

    std::string seen;
    // `seen` is captured by reference; the coroutine's frame outlives the job because it awaits
    // `done` before reading the value or returning.
    auto store = [&seen, text = std::string("sso")] { seen = text; };
    auto done = runtime::blocking(std::move(store));
    co_await std::move(done);
    co_return joined + "|" + seen;
  };
  auto future = asio::co_spawn(io, run(), asio::use_future);
  io.run();
  EXPECT_EQ(future.get(), "short/200|sso");
}

}  // namespace
