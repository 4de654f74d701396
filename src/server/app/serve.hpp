// The start and stop of the server: building the state, serving the route table on the loopback
// address, and the handle that a program's entry shares with its server task.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "server/core/error.hpp"
#include "server/core/runtime.hpp"
#include "server/state/state.hpp"

namespace server::app {

// Builds the state: engine registry, store, interior, application cache, data folder, write lock
// and token. Never waits.
Result<State> open_state(const std::filesystem::path& db_path, runtime::Token token);
// Cancels the state's shutdown token and stops every live terminal and every running turn. What
// the store refused is kept for the next start, and the database's files are left so that the
// file at its path, or a copy saved beside it, holds every record. Fails with `kLostAtStop` when
// records were lost, which the log says.
Status stop_all(const State& state);
inline constexpr const char* kLostAtStop = "Records were lost at the stop";

// The handle that a program's entry shares with its server task.
class Control {
 public:
  Control();
  runtime::Token token;
  // Cancels the token and stops the published state, if any (`stop_all`, whose failure it
  // returns). Running it again is harmless.
  Status stop() const;
  void publish(const State& state) const;
  std::optional<State> state() const;

 private:
  struct Slot {
    std::mutex mutex;
    std::optional<State> state;
  };
  std::shared_ptr<Slot> slot_;
};

// Binds 127.0.0.1 on `port()`, opens the state and serves until the control's token is cancelled.
asio::awaitable<Status> serve(Control control, std::filesystem::path db_path);

// The default database path under the home folder.
std::filesystem::path default_db_path();

}  // namespace server::app
