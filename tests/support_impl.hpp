// The inside of `test::Server`, for tests that reach the server's state directly.
#pragma once
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "server/server.hpp"
#include "support.hpp"

namespace test {

struct Server::Impl {
  boost::asio::io_context io{4};
  std::vector<std::thread> threads;
  server::Control control;
  std::future<server::Status> done;
};

}  // namespace test
