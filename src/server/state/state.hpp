// The shared server state and its locks.
#pragma once
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "server/core/bus.hpp"
#include "server/core/error.hpp"
#include "server/core/record.hpp"
#include "server/core/runtime.hpp"
#include "server/store/db.hpp"

namespace server {

namespace agents {
class Engines;
}
namespace external {
struct OpenApps;
}
namespace workspaces {
struct Watcher;
}
namespace terminals {
struct Terminal;
}

// An event on a bus: one JSON object with a "type" member, shared by every receiver. Copies
// share the object and its encoding: the text that a stream writes for it is built once, by the
// first reader that asks, and reused by every other (see `encoded`).
class Event {
 public:
  Event() = default;
  Event(std::shared_ptr<const Json> json) : json_(std::move(json)), encoding_(std::make_shared<Encoding>()) {}

  const Json& operator*() const { return *json_; }
  const Json* operator->() const { return json_.get(); }
  explicit operator bool() const { return json_ != nullptr; }

  // The event encoded by `encode`, computed on the first call by any copy and kept. Every caller
  // passes the same function: the event keeps one encoding. Safe from any thread.
  const std::string& encoded(std::string (*encode)(const Json&)) const {
    std::call_once(encoding_->once, [&] { encoding_->text = encode(*json_); });
    return encoding_->text;
  }

 private:
  struct Encoding {
    std::once_flag once;
    std::string text;
  };
  std::shared_ptr<const Json> json_;
  std::shared_ptr<Encoding> encoding_;
};
using EventBus = bus::Sender<Event>;

// One running thread turn.
struct Active {
  std::string run_id;
  std::optional<std::int32_t> pid;  // the process group of the turn's child, once it runs
  runtime::Token token;             // cancelled when the turn is stopped
};

// How many events a bus holds for a receiver that has not read them yet.
inline constexpr std::size_t kBusCapacity = 512;

// All mutable server data, guarded by one blocking mutex (taken through `State::lock`).
struct Inner {
  // The store and, besides it, nothing: no terminal, watcher, run or thread bus yet, an activity
  // bus without receivers and an empty engine list.
  explicit Inner(Db store) : db(std::move(store)) {}

  Db db;
  std::map<std::string, std::shared_ptr<terminals::Terminal>> terminals;
  std::map<std::string, std::shared_ptr<workspaces::Watcher>> watchers;
  std::map<std::string, Active> active;
  std::map<std::string, EventBus> buses;
  EventBus activity{kBusCapacity};
  Json engine_list = Json::array();
  // Messages published on their thread's bus whose rows are not written yet, by message id: a
  // running turn writes its growing message at intervals. Each holds the published event.
  struct Unsaved {
    std::string thread_id;
    std::shared_ptr<const Json> event;  // {"type": "message", "threadId", "message"}
    // Its turn has ended without the store taking it: only the retries of `endings` write it.
    bool ended = false;
  };
  std::map<std::string, Unsaved> unsaved;
  // The ends of thread turns that the store has refused so far, by thread id: the status still to
  // store, then its notification. The turn itself is over: its run is no longer in `active`. Its
  // end is published at once: a status the store refuses is staged (`Db::stage`), so that every
  // read gives it, and its events published; its notification is published when built.
  struct Ending {
    std::string status;                // "done", "error", or "idle" for a stop
    std::optional<Json> record;        // the thread with that status, published
    std::optional<Deferred> write;     // the staged status of `record`, not stored yet
    std::optional<Json> notification;  // published once built
    bool noticed = false;              // `notification` is stored
  };
  std::map<std::string, Ending> endings;
  // The side records that the store refused to thread turns, running or ended, by thread id,
  // stored with what ended turns left: the thread's newest resume id, the token counts in order
  // and each engine's newest rate-limit windows. A newer write of the same record that the store
  // takes drops the kept one.
  struct Aside {
    std::optional<std::pair<std::string, std::string>> resume;  // engine and resume id
    struct Usage {
      std::string engine;
      std::uint64_t tokens = 0;
      std::string at;  // when it was counted
    };
    std::vector<Usage> usage;
    std::map<std::string, Json> limits;                          // by engine
    bool empty() const { return !resume && usage.empty() && limits.empty(); }
  };
  std::map<std::string, Aside> aside;
  // Records the end of a thread's turn in `endings`, in place of an earlier one. A stop ("idle")
  // has no notification.
  void end_turn(const std::string& thread_id, std::string status);
  // Forgets the end of a thread's turn: a staged status it holds is dropped from every read.
  void forget_ending(const std::string& thread_id);
  // A task retries the ended `unsaved` messages and the `endings` until the store takes them.
  bool settling = false;
  // The background writes of thread turns that the store refused, as one fault: the first
  // refusal is logged ("Backend error: {cause}"), the next ones only counted. A request's own
  // failure is logged as usual.
  struct Refusals {
    std::size_t count = 0;
    void refused(std::string_view cause);
  };
  Refusals refusals;
  // Ends the fault of `refusals` once the store has taken everything that turns left (no
  // unwritten message, ending or side record is left), logging the count of refusals.
  void note_stored();
  // The stop lost records (logged): the program ends with a failure.
  bool lost_at_stop = false;

  // A thread's bus, created on first use.
  EventBus bus(const std::string& thread_id);
  // Stops the thread's running turn: removes it, cancels its token and kills its process group.
  void cancel(const std::string& thread_id);
  // Stores a workspace, tab, pane or thread record and publishes "{kind}.updated".
  Status updated(Table table, const Json& record);
  // Sets a thread's status and "updatedAt", stores and publishes it; returns the record.
  Result<Json> status(Table table, const std::string& id, const std::string& status);
  // `status` with the write staged (`Db::stage`) in place of stored: every read gives the changed
  // record at once, and it is published. Returns the record and the write, for `Db::apply` and
  // `Db::settle` once the store takes writes.
  Result<std::pair<Json, Deferred>> status_staged(Table table, const std::string& id, const std::string& status);
  // Stores a message and publishes it on its thread's bus.
  Status message(const std::string& thread_id, const Json& message);
  // The stored messages of a thread, oldest first, each unwritten one as last published.
  Result<std::vector<Json>> messages(const std::string& thread_id);
  // The compact texts of `messages`, or of only the newest `last` of them (older rows are not read).
  Result<std::vector<std::string>> message_texts(const std::string& thread_id, std::optional<std::size_t> last);
  // Creates, stores and publishes a notification about a pane or a thread.
  Status notify(Table table, const Json& record, const std::string& status);
  // `updated` of an existing record without its store write under the lock: every read of `db`
  // gives the changed record at once; the write runs once the lock is let go, after the writes
  // queued before it, and "{kind}.updated" is published once it is stored. Nothing is published
  // for a write that a later `db.put` of the record superseded (that put published the record
  // with this change in it) or whose record is gone. 404 when the record is not stored.
  Status updated_later(Table table, const Json& record);
  // `notify` whose event is published in order with the events of `updated_later`: the
  // notification is stored now (readers find it at once), its event once the writes queued
  // before it ran.
  Status notify_later(Table table, const Json& record, const std::string& status);

  // The writes of `updated_later` and the events of `notify_later` not run yet, in order, with
  // the event each write publishes once stored.
  struct Later {
    std::optional<Deferred> write;  // none: only the event
    std::shared_ptr<const Json> event;
  };
  std::deque<Later> later;
  bool writing = false;  // a task runs the `later` writes
  // Sends an event on the activity bus.
  void publish(Json event);
};

class State {
 public:
  struct Cell : std::enable_shared_from_this<Cell> {
    explicit Cell(Inner value) : inner(std::move(value)) {}
    std::mutex mutex;
    Inner inner;
    // Work that must not hold the lock, run right after the holder lets it go. Under `mutex`.
    std::vector<std::function<void()>> after_unlock;
    // Called after the lock is let go when the store has a write that no checkpoint took in yet,
    // or files that are not kept, and no call is due (`checkpoint_due`): the server's upkeep of
    // the store then checkpoints or keeps them. Under `mutex`.
    std::function<void()> on_write;
    bool checkpoint_due = false;
    // `on_write` was called for a log that grew full; the upkeep clears it after its checkpoint.
    bool log_full_due = false;
  };

  std::shared_ptr<Cell> inner;
  std::shared_ptr<agents::Engines> engines;
  std::shared_ptr<external::OpenApps> open_apps;
  std::filesystem::path data_dir;
  std::shared_ptr<runtime::AsyncLock> write_lock;
  runtime::Token shutdown;
  // The asynchronous runtime that serves this state, for tasks started from threads of its own
  // (a terminal's waiter). Empty for a state that no server runs: such a state starts none.
  asio::any_io_executor executor;

  // Holds the `Inner` mutex. Letting it go runs the cell's `after_unlock` work, in order, on the
  // same thread, once the mutex is free, starts a task on the blocking pool that runs the
  // `Inner::later` writes when there are any and none runs (for a cell owned by a `shared_ptr`),
  // and calls the cell's `on_write` when a checkpoint becomes due.
  class Guard {
   public:
    explicit Guard(Cell& cell);
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    Inner* operator->() const { return &cell_->inner; }
    Inner& operator*() const { return cell_->inner; }

   private:
    std::unique_lock<std::mutex> lock_;
    Cell* cell_;
  };

  // Whether the calling thread holds the lock of `cell` through a `Guard`.
  static bool held(const Cell& cell);

  // Blocks until the `Inner` mutex is free. A failed operation leaves no poisoned state.
  Guard lock() const { return Guard(*inner); }

  // Waits, holding neither the lock nor a thread of the runtime, until the store takes a write
  // (`Writer::until_writable`); 503 when another program kept the database's write lock for the
  // whole busy timeout. A request that writes records awaits it before it takes the lock: no
  // write holds the lock while it waits for another program, so reads are answered meanwhile.
  asio::awaitable<Status> writable() const;

  // Blocks until every `Inner::later` write queued so far has run. Never call it under the lock.
  static void flush_writes(Cell& cell);
};

// The notification of a pane's or a thread's `status` (a new record, not stored), and its parent:
// the target's id.
std::pair<Json, std::optional<std::string>> notification_of(Table table, const Json& record, const std::string& status);

// The API port: 8787, or CORVELANE_TEST_PORT when CORVELANE_FAKE_ENGINE is exactly "1" and it
// holds a port other than 0.
std::uint16_t port();

}  // namespace server
