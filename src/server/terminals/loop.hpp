// The terminals' one thread: it reads the output of every pseudo-terminal, writes the input a
// terminal did not take at once, notices the ends of children, and serves every viewer's
// WebSocket. A typed key and its echo are then handled on one thread, with no hand-over between
// threads on the way.
#pragma once
#include <boost/asio/io_context.hpp>

namespace server::terminals {

// The loop, started on first use; it runs until the program ends. It runs one handler at a time,
// so what only its handlers touch needs no lock. A handler must not wait long: every terminal
// and viewer waits behind it.
boost::asio::io_context& loop();

// Logs "Terminal loop failed" with what was thrown (none: something not an exception).
void log_loop_failure(const char* what);

// Runs `body` and logs whatever it throws instead of letting it end the loop's run.
template <class F>
void guarded(F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log_loop_failure(e.what());
  } catch (...) {
    log_loop_failure(nullptr);
  }
}

}  // namespace server::terminals
