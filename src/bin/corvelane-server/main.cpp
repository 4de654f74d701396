// corvelane-server: the headless program. It runs the server core on its own until the first
// SIGINT or SIGTERM, its log on standard error.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>
#include <cstdlib>

#include "server/app/serve.hpp"
#include "server/core/log.hpp"
#include "server/core/runtime.hpp"

namespace {

// Waits for the first SIGINT or SIGTERM and stops the server. The signals stay caught for the
// rest of the program's life, so a second one during the stop changes nothing.
void wait_for_shutdown_signal(boost::asio::signal_set& signals, server::app::Control control, bool first) {
  signals.async_wait([&signals, control, first](const boost::system::error_code& ec, int) {
    if (ec == boost::asio::error::operation_aborted) return;
    // A loss at the stop comes back as the server task's failure.
    if (first) (void)control.stop();
    wait_for_shutdown_signal(signals, control, false);
  });
}

[[noreturn]] void fail_line(const std::string& message) {
  std::fprintf(stderr, "Vantrel server failed: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main() {
  // A peer that closes its end must not end the program: writes fail with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Every log record of the server core is one line on standard error; standard output stays silent.
  logging::set_sink(logging::descriptor_sink(STDERR_FILENO));
  // The runtime is built before anything else runs; the calling thread is one of its workers. A
  // failure that escapes a task ends the program with its failure line.
  auto built = runtime::Runtime::build(fail_line, runtime::Runtime::Caller::works);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 101;
  }
  runtime::Runtime& rt = **built;
  boost::asio::io_context& io = rt.io();

  std::filesystem::path path;
  if (const char* db = std::getenv("CORVELANE_DB")) path = db;
  else path = server::app::default_db_path();

  server::app::Control control;
  boost::asio::signal_set signals(io);
  boost::system::error_code ec;
  signals.add(SIGTERM, ec);
  // A program that cannot stop in order must not claim to run: without the SIGTERM watch it
  // reports the failure and ends.
  if (ec) fail_line("install SIGTERM handler: " + ec.message());
  signals.add(SIGINT, ec);
  // An interrupt watch that cannot be set up counts as the signal: the server stops in order.
  if (ec) (void)control.stop();
  else wait_for_shutdown_signal(signals, control, true);

  std::optional<server::Status> result;
  boost::asio::co_spawn(io, server::app::serve(control, path),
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
                          rt.stop();
                        });

  rt.run();
  rt.join();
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
