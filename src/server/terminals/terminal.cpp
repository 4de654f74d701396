#include "server/terminals/terminal.hpp"

#include "server/state/state.hpp"

namespace server::terminal {

struct Terminal {};

void stop(Terminal&) {}

boost::asio::awaitable<void> monitor(State state) {
  bool running = true;
  while (running) running = co_await runtime::sleep_for(std::chrono::milliseconds(400), state.shutdown);
  co_return;
}

}  // namespace server::terminal
