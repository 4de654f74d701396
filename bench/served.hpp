// The server core run in-process by a benchmark: test mode on a free loopback port, with the
// program's runtime: one worker per CPU the process may run on (its affinity mask), at least
// two, and at most as many allocator arenas.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/loopback.hpp"
#include "platform/memory.hpp"
#include "platform/proc.hpp"
#include "server/app/serve.hpp"

namespace bench {

class Served {
 public:
  // Sets HOME to `home`, test mode and the port (XDG_DATA_HOME unset), starts the server on the
  // database `db` and returns once it has its state and answers on its port; ends the program
  // when that takes more than 10 s.
  Served(const std::filesystem::path& home, const std::filesystem::path& db)
      : port(test::free_port()),
        threads(std::max(2u, platform::proc::usable_cpus())),
        io_(static_cast<int>(threads)) {
    platform::bound_allocator_arenas(threads);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("CORVELANE_FAKE_ENGINE", "1", 1);
    ::setenv("CORVELANE_TEST_PORT", std::to_string(port).c_str(), 1);
    boost::asio::co_spawn(io_, server::app::serve(control_, db),
                          [this](std::exception_ptr, server::Status) { done_.set_value(); });
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
    for (int i = 0; i < 1000 && !(state && test::port_answers(port)); ++i) {
      state = control_.state();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!state || !test::port_answers(port)) {
      std::fprintf(stderr, "the server did not start\n");
      std::exit(1);
    }
  }
  ~Served() { stop(); }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  // Drops `state`, stops the server and joins its threads. Running it again does nothing.
  void stop() {
    if (workers_.empty()) return;
    state.reset();
    control_.stop();
    done_.get_future().wait_for(std::chrono::seconds(20));
    io_.stop();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  const unsigned short port;
  const unsigned threads;
  std::optional<server::State> state;

 private:
  boost::asio::io_context io_;
  server::app::Control control_;
  std::promise<void> done_;
  std::vector<std::thread> workers_;
};

}  // namespace bench
