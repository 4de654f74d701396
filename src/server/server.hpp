// The shared server state, its locks, and the start and stop of the loopback HTTP server.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/bus.hpp"
#include "server/db.hpp"
#include "server/error.hpp"
#include "server/runtime.hpp"

namespace server {

using Json = nlohmann::json;

struct Engines;
namespace open {
struct OpenApps;
}
namespace watcher {
struct Watcher;
}
namespace terminal {
struct Terminal;
}

// An event on a bus: one JSON object with a "type" member, shared by every receiver.
using Event = std::shared_ptr<const Json>;
using EventBus = bus::Sender<Event>;

// One running thread turn.
struct Active {
  std::string run_id;
  std::optional<std::int32_t> pid;  // the process group of the turn's child, once it runs
  runtime::Token token;             // cancelled when the turn is stopped
};

// All mutable server data, guarded by one blocking mutex (taken through `State::lock`).
struct Inner {
  Db db;
  std::map<std::string, std::shared_ptr<terminal::Terminal>> terminals;
  std::map<std::string, std::shared_ptr<watcher::Watcher>> watchers;
  std::map<std::string, Active> active;
  std::map<std::string, EventBus> buses;
  EventBus activity;
  Json engine_list = Json::array();

  // A thread's bus, created on first use.
  EventBus bus(const std::string& thread_id);
  // Stops the thread's running turn: removes it, cancels its token and kills its process group.
  void cancel(const std::string& thread_id);
  // Stores a workspace, tab, pane or thread record and publishes "{kind}.updated".
  Status updated(Table table, const Json& record);
  // Sets a thread's status and "updatedAt", stores and publishes it; returns the record.
  Result<Json> status(Table table, const std::string& id, const std::string& status);
  // Stores a message and publishes it on its thread's bus.
  Status message(const std::string& thread_id, const Json& message);
  // Creates, stores and publishes a notification about a pane or a thread.
  Status notify(Table table, const Json& record, const std::string& status);
  // Sends an event on the activity bus.
  void publish(Json event);
};

class State {
 public:
  struct Cell {
    explicit Cell(Inner value) : inner(std::move(value)) {}
    std::mutex mutex;
    Inner inner;
  };

  std::shared_ptr<Cell> inner;
  std::shared_ptr<Engines> engines;
  std::shared_ptr<open::OpenApps> open_apps;
  std::filesystem::path data_dir;
  std::shared_ptr<runtime::AsyncLock> write_lock;
  runtime::Token shutdown;

  class Guard {
   public:
    explicit Guard(Cell& cell) : lock_(cell.mutex), inner_(&cell.inner) {}
    Inner* operator->() const { return inner_; }
    Inner& operator*() const { return *inner_; }

   private:
    std::unique_lock<std::mutex> lock_;
    Inner* inner_;
  };

  // Blocks until the `Inner` mutex is free. A failed operation leaves no poisoned state.
  Guard lock() const { return Guard(*inner); }

  // Builds the state: engine registry, store, interior, application cache, data folder, write
  // lock and token. Never waits.
  static Result<State> open(const std::filesystem::path& db_path, runtime::Token token);
  // Stops every live terminal and every running turn.
  void stop_all() const;
};

// The handle that a program's entry shares with its server task.
class Control {
 public:
  Control();
  runtime::Token token;
  // Cancels the token and stops the published state, if any. Running it again is harmless.
  void stop() const;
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

// The API port: 8787, or CORVELANE_TEST_PORT when CORVELANE_FAKE_ENGINE is exactly "1".
std::uint16_t port();
// A new record id: a random UUID of version 4.
std::string uid();
// The current time as record text (RFC 3339 UTC with milliseconds).
std::string now();
// The member `key` of a JSON object as text; empty when absent or not a string.
std::string_view string(const Json& value, std::string_view key);
// The default database path under the home folder.
std::filesystem::path default_db_path();

}  // namespace server
