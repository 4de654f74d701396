#include "server/terminals/loop.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include <boost/asio/executor_work_guard.hpp>

#include "server/core/log.hpp"

namespace server::terminals {

void log_loop_failure(const char* what) {
  logging::error(logging::target::terminal, what ? std::string("Terminal loop failed: ") + what : std::string("Terminal loop failed"));
}

namespace {

// The loop's reactor makes a record for each socket it watches and keeps it for its whole life,
// for the next socket to take. Made one by one during a flood of terminal sockets, each record
// sits among that flood's short-lived memory and keeps a page of it in use once the flood is over;
// made in one burst here, before any flood, the records for a quarter of the descriptor limit (at
// most 16,384) lie together.
void reserve_socket_records(boost::asio::io_context& io) {
  struct rlimit limit {};
  std::uint64_t descriptors = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                  ? static_cast<std::uint64_t>(limit.rlim_cur)
                                  : std::uint64_t(1) << 16;
  auto count = std::min<std::uint64_t>(descriptors / 4, 16384);
  std::vector<boost::asio::ip::tcp::socket> sockets;
  sockets.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.open(boost::asio::ip::tcp::v4(), ec);
    if (ec) break;
    sockets.push_back(std::move(socket));
  }
}

}  // namespace

boost::asio::io_context& loop() {
  static boost::asio::io_context* context = [] {
    // One thread runs it: what it posts to itself waits in that thread's own queue.
    auto* c = new boost::asio::io_context(1);
    reserve_socket_records(*c);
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
