// corvelane-server: the headless program. It runs the server core on its own until the first
// SIGINT or SIGTERM, its log on standard error.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "platform/memory.hpp"
#include "platform/proc.hpp"
#include "server/app/serve.hpp"
#include "server/core/log.hpp"
#include "server/core/runtime.hpp"

namespace {

// Waits for the first SIGINT or SIGTERM and stops the server. The signals stay caught for the
// rest of the program's life, so a second one during the stop changes nothing.
void wait_for_shutdown_signal(boost::asio::signal_set& signals, server::app::Control control, bool first) {
  signals.async_wait([&signals, control, first](const boost::system::error_code& ec, int) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (first) control.stop();
    wait_for_shutdown_signal(signals, control, false);
  });
}

[[noreturn]] void fail_line(const std::string& message) {
  std::fprintf(stderr, "Vantrel server failed: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Runs the runtime's tasks on this thread until the runtime stops. What a task lets escape (an
// allocation that failed, a thread that could not start) ends the program with its failure line.
void run_worker(boost::asio::io_context& io) {
  try {
    io.run();
  } catch (...) {
    fail_line(server::ApiError::from_current().message);
  }
}

}  // namespace

int main() {
  // A peer that closes its end must not end the program: writes fail with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Every log record of the server core is one line on standard error; standard output stays silent.
  logging::set_sink(logging::descriptor_sink(STDERR_FILENO));
  std::unique_ptr<boost::asio::io_context> io;
  std::vector<std::thread> workers;
  // As many workers as the CPUs the process may run on (its affinity mask), at least two.
  unsigned threads = std::max(2u, platform::proc::usable_cpus());
  // One allocator arena per worker at most, shared by every thread.
  platform::bound_allocator_arenas(threads);
  try {
    io = std::make_unique<boost::asio::io_context>(static_cast<int>(threads));
    // The blocking pool is part of the runtime: its threads start here, not at first use.
    runtime::start_blocking_pool();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  // The worker threads start before any task, so a runtime that cannot be built has run nothing.
  // They keep running until the server's end stops the io_context.
  auto work = boost::asio::make_work_guard(*io);
  try {
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { run_worker(*io); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::fflush(stderr);
    // Threads already started cannot be unwound here: end the process at once.
    std::_Exit(101);
  }

  std::filesystem::path path;
  if (const char* db = std::getenv("CORVELANE_DB")) path = db;
  else path = server::app::default_db_path();

  server::app::Control control;
  boost::asio::signal_set signals(*io);
  boost::system::error_code ec;
  signals.add(SIGTERM, ec);
  // A program that cannot stop in order must not claim to run: without the SIGTERM watch it
  // reports the failure and ends.
  if (ec) fail_line("install SIGTERM handler: " + ec.message());
  signals.add(SIGINT, ec);
  // An interrupt watch that cannot be set up counts as the signal: the server stops in order.
  if (ec) control.stop();
  else wait_for_shutdown_signal(signals, control, true);

  std::optional<server::Status> result;
  boost::asio::co_spawn(*io, server::app::serve(control, path),
                        [&](std::exception_ptr error, server::Status status) {
                          if (error) {
                            try {
                              std::rethrow_exception(error);
                            } catch (...) {
                              status = std::unexpected(server::ApiError::from_current());
                            }
                          }
                          if (!status) fail_line(status.error().message);
                          result = status;
                          io->stop();
                        });

  run_worker(*io);
  for (auto& w : workers) w.join();
  runtime::stop_blocking_pool();
  // The signals stay caught to the end: block them before anything that caught them goes away.
  sigset_t both;
  sigemptyset(&both);
  sigaddset(&both, SIGINT);
  sigaddset(&both, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &both, nullptr);
  // Tasks still pending are dropped, not run or unwound.
  std::fflush(nullptr);
  std::_Exit(0);
}
