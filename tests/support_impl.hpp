// The inside of `test::Server`, for tests that reach the server's state directly.
#pragma once
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "server/app/serve.hpp"
#include "support.hpp"

namespace test {

struct Server::Impl {
  boost::asio::io_context io{4};
  std::vector<std::thread> threads;
  server::app::Control control;
  std::future<server::Status> done;
};

// Every event a receiver holds right now.
inline std::vector<Json> drain(bus::Receiver<server::Event>& rx) {
  std::vector<Json> events;
  for (;;) {
    auto got = rx.try_recv();
    if (!got.is_event()) break;
    events.push_back(**got.event);
  }
  return events;
}

}  // namespace test
