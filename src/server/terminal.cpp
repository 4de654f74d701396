/*
 * Sleeps in 400 ms steps until a sleep returns false; stopping a terminal does nothing.
 */
#include "server/terminal.hpp"

#include "server/server.hpp"

namespace server::terminal {

struct Terminal {};

void stop(Terminal&) {}

boost::asio::awaitable<void> monitor(State state) {
  while (co_await runtime::sleep_for(std::chrono::milliseconds(400), state.shutdown)) {
  }
}

}  // namespace server::terminal
