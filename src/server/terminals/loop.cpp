#include "server/terminals/loop.hpp"

#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "server/core/log.hpp"
#include "server/http/connection.hpp"

namespace server::terminals {

void log_loop_failure(const char* what) {
  logging::error(logging::target::terminal, what ? std::string("Terminal loop failed: ") + what : std::string("Terminal loop failed"));
}

boost::asio::io_context& loop() {
  static boost::asio::io_context* context = [] {
    // One thread runs it: what it posts to itself waits in that thread's own queue.
    auto* c = new boost::asio::io_context(1);
    // The loop may watch a socket for each connection the server admits.
    http::reserve_descriptor_records(c->get_executor(), http::connection_cap(http::soft_descriptor_limit()));
    std::thread([c] {
      auto work = boost::asio::make_work_guard(*c);
      for (;;) {
        guarded([c] { c->run(); });
        c->restart();
      }
    }).detach();
    return c;
  }();
  return *context;
}

}  // namespace server::terminals
