/*
 * Carries record changes into the store and out to listeners, under the one mutex that a Guard
 * holds. The Inner methods take no lock themselves, so their caller must hold a Guard. A direct
 * change is stored first and then published. A queued one is staged, so reads see it at once, and
 * waits in `later`; letting the Guard go starts a single task that writes whole batches outside
 * the lock and then sends their events in queue order. Turn ends and messages not stored yet stay
 * in memory, and message reads merge the latter in.
 */
#include "server/state/state.hpp"

#include <signal.h>

#include "server/state/events.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "server/core/log.hpp"
#include "server/core/text.hpp"

namespace server {

namespace {
constexpr std::string_view kTarget = logging::target::server;
}  // namespace

EventBus Inner::bus(const std::string& thread_id) {
  auto it = buses.find(thread_id);
  if (it == buses.end()) it = buses.emplace(thread_id, EventBus(kBusCapacity)).first;
  return it->second;
}

// Does nothing when the thread has no run. The run is moved out before the erase, which would
// otherwise destroy the token and pid still needed below.
void Inner::cancel(const std::string& thread_id) {
  auto it = active.find(thread_id);
  if (it == active.end()) return;
  Active run = std::move(it->second);
  active.erase(it);
  run.token.cancel();
  // A negative pid signals the whole process group, so children of the child die too. The test for
  // a positive pid matters because 0 would signal the server's own group.
  if (run.pid && *run.pid > 0) ::kill(-*run.pid, SIGKILL);
}

void Inner::publish(Json event) { activity.send(std::make_shared<const Json>(std::move(event))); }

Status Inner::updated(Table table, const Json& record) {
  // A pane is filed under its tab, any other record under its workspace. When that member is
  // absent or not a string, the record is stored without a parent.
  auto parent_member = table == Table::panes ? "tabId" : "workspaceId";
  std::optional<std::string> parent;
  if (auto it = record.find(parent_member); it != record.end() && it->is_string()) parent = it->get<std::string>();
  // The store comes first: a refused write returns here, so listeners never hear of a change that
  // was not kept.
  if (auto stored = db.put(table, record, parent); !stored) return fail(stored.error());
  if (auto kind = event::kind(table)) publish(event::updated(*kind, record));
  return {};
}

namespace {

// The record with its "status" and "updatedAt" changed.
Result<Json> with_status(Db& db, Table table, const std::string& id, const std::string& status) {
  // Starting from the stored record keeps its other members. A failed read, such as 404 for an
  // unknown id, goes back to the caller as it is.
  auto record = db.get(table, id);
  if (!record) return fail(record.error());
  Json changed = std::move(*record);
  changed["status"] = status;
  changed["updatedAt"] = now();
  return changed;
}

}  // namespace

// Two buses hear of one change: `updated` sends the whole record on the activity bus, then the
// thread's own bus gets only the new status. Neither does when the store refuses the write.
Result<Json> Inner::status(Table table, const std::string& id, const std::string& status) {
  auto changed = with_status(db, table, id, status);
  if (!changed) return fail(changed.error());
  if (auto stored = updated(table, *changed); !stored) return fail(stored.error());
  bus(id).send(std::make_shared<const Json>(event::status(id, status)));
  return changed;
}

Result<std::pair<Json, Deferred>> Inner::status_staged(Table table, const std::string& id, const std::string& status) {
  auto changed = with_status(db, table, id, status);
  if (!changed) return fail(changed.error());
  // Staging makes reads give the changed record, which is why both events may go out before the
  // row is stored. The returned write stays open until it is settled.
  auto write = db.stage(table, *changed);
  if (!write) return fail(write.error());
  if (auto kind = event::kind(table)) publish(event::updated(*kind, *changed));
  bus(id).send(std::make_shared<const Json>(event::status(id, status)));
  return std::pair<Json, Deferred>(std::move(*changed), std::move(*write));
}

void Inner::end_turn(const std::string& thread_id, std::string status) {
  // Must come before the emplace, which would leave an existing entry in place; it also settles
  // the staged write that the earlier ending may hold.
  forget_ending(thread_id);
  Ending ending;
  // Compared before `status` is moved from. A stop counts as noticed from the start, so no
  // notification is owed for it.
  ending.noticed = status == "idle";
  ending.status = std::move(status);
  endings.emplace(thread_id, std::move(ending));
}

void Inner::Refusals::refused(std::string_view cause) {
  // The count before the increment is tested: three refusals in a row log one error, and
  // `note_stored` later reports 3 and starts again from 0.
  if (count++ == 0) logging::error(kTarget, "Backend error: " + std::string(cause));
}

void Inner::note_stored() {
  if (refusals.count == 0 || !unsaved.empty() || !endings.empty() || !aside.empty()) return;
  logging::info(kTarget, "The store takes writes again; " + std::to_string(refusals.count) +
                             (refusals.count == 1 ? " background write was" : " background writes were") +
                             " refused meanwhile");
  refusals.count = 0;
}

void Inner::forget_ending(const std::string& thread_id) {
  auto it = endings.find(thread_id);
  if (it == endings.end()) return;
  // Settling with false withdraws the staged status; it has to happen before the erase destroys
  // the write.
  if (it->second.write) db.settle(*it->second.write, false);
  endings.erase(it);
}

Status Inner::message(const std::string& thread_id, const Json& message) {
  if (auto stored = db.put(Table::messages, message, thread_id); !stored) return fail(stored.error());
  bus(thread_id).send(std::make_shared<const Json>(event::message(thread_id, message)));
  return {};
}

Result<std::vector<std::string>> Inner::message_texts(const std::string& thread_id, std::optional<std::size_t> last) {
  auto rows = db.rows(Table::messages, thread_id, last);
  if (!rows) return fail(rows.error());
  // Lays the unwritten messages over the stored rows. A message whose earlier, shorter text is
  // already stored keeps its place and gets the newer text; one without a row is appended, several
  // of them in id order.
  for (const auto& [id, pending] : unsaved) {
    if (pending.thread_id != thread_id) continue;
    auto text = compact(pending.event->at("message"));
    auto row = std::find_if(rows->begin(), rows->end(), [&](const Db::Row& r) { return r.id == id; });
    if (row != rows->end()) {
      row->text = std::move(text);
      continue;
    }
    // Not written yet, so the newest; unless it is stored before the rows that were read.
    if (last) {
      // Only a limited read can miss a stored row. If the message is found, it is older than the
      // rows read and stays out; 404 confirms that it is new, and another error ends the read.
      auto stored = db.get(Table::messages, id);
      if (stored) continue;
      if (stored.error().status != 404) return fail(stored.error());
    }
    rows->push_back({id, std::move(text)});
  }
  // Appending can exceed the limit, so the oldest go: with `last` 2, rows m4 and m5 and an
  // unwritten m6, the result is m5 and m6.
  if (last && rows->size() > *last) rows->erase(rows->begin(), rows->end() - static_cast<std::ptrdiff_t>(*last));
  std::vector<std::string> texts;
  texts.reserve(rows->size());
  for (auto& row : *rows) texts.push_back(std::move(row.text));
  return texts;
}

Result<std::vector<Json>> Inner::messages(const std::string& thread_id) {
  auto texts = message_texts(thread_id, std::nullopt);
  if (!texts) return fail(texts.error());
  std::vector<Json> list;
  list.reserve(texts->size());
  for (const auto& text : *texts) {
    // Parsing without exceptions yields a discarded value for bad text; one such row fails the
    // whole list instead of leaving a gap.
    list.push_back(Json::parse(text, nullptr, false));
    if (list.back().is_discarded()) return fail(ApiError::failure("a stored message is not JSON"));
  }
  return list;
}

std::pair<Json, std::optional<std::string>> notification_of(Table table, const Json& record, const std::string& status) {
  std::string label;
  std::string target_type;
  if (table == Table::panes) {
    label = std::string(string(record, "label"));
    target_type = "pane";
  } else {
    label = "Thread";
    target_type = "thread";
  }
  // A pane labelled "Build" with status "done" gives "Build finished", a waiting thread "Thread
  // needs you". Any status other than these two reads as "failed".
  std::string words = status == "waiting" ? "needs you" : status == "done" ? "finished" : "failed";
  Json body = nullptr;
  if (auto it = record.find("title"); it != record.end()) body = *it;
  Json target_id = nullptr;
  if (auto it = record.find("id"); it != record.end()) target_id = *it;
  Json notification{{"id", uid()},        {"kind", status},
                    {"title", label + " " + words},
                    {"body", body},       {"at", now()},
                    {"read", false},      {"target", Json{{"type", target_type}, {"id", target_id}}}};
  std::optional<std::string> parent;
  if (target_id.is_string()) parent = target_id.get<std::string>();
  return {std::move(notification), std::move(parent)};
}

Status Inner::notify(Table table, const Json& record, const std::string& status) {
  auto [notification, parent] = notification_of(table, record, status);
  if (auto stored = db.put(Table::notifications, notification, parent); !stored) return fail(stored.error());
  publish(event::notification(notification));
  return {};
}

Status Inner::updated_later(Table table, const Json& record) {
  auto write = db.stage(table, record);
  if (!write) return fail(write.error());
  std::shared_ptr<const Json> published;
  if (auto kind = event::kind(table)) published = std::make_shared<const Json>(event::updated(*kind, record));
  // The event was built from the record as it is now, so later changes do not alter it. For a
  // table without a kind it is null, and `run_later` then writes without sending.
  later.push_back(Later{std::move(*write), std::move(published)});
  return {};
}

Status Inner::notify_later(Table table, const Json& record, const std::string& status) {
  auto [notification, parent] = notification_of(table, record, status);
  if (auto stored = db.put(Table::notifications, notification, parent); !stored) return fail(stored.error());
  // An entry without a write only holds a place in the queue: queued after a pane's update, the
  // notification is sent after that pane's event.
  later.push_back(Later{std::nullopt, std::make_shared<const Json>(event::notification(notification))});
  return {};
}

namespace {
// The cells whose lock the calling thread holds, in the order taken.
thread_local std::vector<const State::Cell*> held_cells;
}  // namespace

// The cell is noted only once the mutex is held. The mutex is not recursive, so a thread that has
// a Guard must not take another on the same cell.
State::Guard::Guard(Cell& cell) : lock_(cell.mutex), cell_(&cell) { held_cells.push_back(&cell); }

asio::awaitable<Status> State::writable() const {
  // The temporary Guard ends with this statement, so the lock is free before the wait. It must be:
  // a coroutine may resume on another thread, and a mutex has to be unlocked by the thread that
  // locked it.
  Db::File file = lock()->db.file();
  auto waiting = Writer::until_writable(std::move(file));
  co_return co_await std::move(waiting);
}

namespace {

// Runs the cell's `later` writes, in order, each batch in one transaction on the cell's writer
// outside the lock (or, when that fails, one by one on the state's own connection under it), and
// publishes the event of each that stands, until none is left.
void run_later(const std::shared_ptr<State::Cell>& cell) {
  for (;;) {
    std::vector<Inner::Later> batch;
    Db::File file;
    {
      State::Guard inner(*cell);
      // The empty queue is seen and `writing` cleared under one lock, so a change queued just
      // afterwards finds no task running and its Guard starts a new one.
      if (inner->later.empty()) {
        inner->writing = false;
        return;
      }
      // Taking the whole queue leaves it free for changes made during the write; they form the
      // next round, which keeps the order.
      batch.assign(std::make_move_iterator(inner->later.begin()), std::make_move_iterator(inner->later.end()));
      inner->later.clear();
      // A change of the database's names is handled before the writer could meet it; while the
      // files are not kept, the file has no writer and the store itself refuses the writes.
      (void)inner->db.check_files();
      file = inner->db.file();
    }
    std::vector<Deferred> writes;
    writes.reserve(batch.size());
    for (const auto& item : batch)
      if (item.write) writes.push_back(*item.write);
    // What the writer did with each write; none when it did not take the batch, whose writes then
    // run on the state's own connection.
    std::optional<std::vector<bool>> applied;
    if (writes.empty()) {
      applied.emplace();
    } else if (auto done = Writer::run(file, writes)) {
      applied = std::move(*done);
    }
    State::Guard inner(*cell);
    if (applied && !writes.empty()) inner->db.written();
    // Advances only for entries with a write, since `applied` has no result for the others: in
    // write A, event, write B, A takes result 0 and B result 1.
    std::size_t next = 0;  // the result of the next write in `applied`
    for (auto& item : batch) {
      if (!item.write) {
        inner->activity.send(item.event);
        continue;
      }
      bool changed = false;
      if (applied) {
        changed = (*applied)[next++];
      } else if (auto own = inner->db.apply(*item.write)) {
        changed = *own;
      } else {
        logging::error(kTarget, "A " + std::string(table_name(item.write->table)) +
                                    " record was not saved: " + own.error().message);
      }
      // Settles failed writes too, with `changed` false, so that none stays staged. The answer
      // decides whether the event still stands.
      if (inner->db.settle(*item.write, changed) && item.event) inner->activity.send(item.event);
    }
  }
}

}  // namespace

void State::flush_writes(Cell& cell) {
  for (;;) {
    {
      Guard inner(cell);
      // An empty queue is not enough: a batch being written has already left it, and only
      // `writing` shows that it is under way.
      if (inner->later.empty() && !inner->writing) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

State::Guard::~Guard() {
  // A Guard that was moved from owns no lock and has nothing to let go.
  if (!lock_.owns_lock()) return;
  Cell* cell = cell_;
  std::vector<std::function<void()>> after = std::move(cell->after_unlock);
  cell->after_unlock.clear();
  // The flag keeps later releases from queuing the call again while it is set. A full log has its
  // own flag, so it gets through even when a checkpoint is already due.
  if (cell->on_write && !cell->checkpoint_due && (cell->inner.db.unsaved() || !cell->inner.db.files_kept())) {
    cell->checkpoint_due = true;
    after.push_back(cell->on_write);
  } else if (cell->on_write && !cell->log_full_due && cell->inner.db.log_full()) {
    // A wait for a later checkpoint ends at once.
    cell->log_full_due = true;
    after.push_back(cell->on_write);
  }
  // `writing` is set under the lock before the task is posted, so two releases cannot start two
  // tasks, which could write out of order. A cell without a `shared_ptr` owner starts none;
  // otherwise the task keeps the cell alive.
  if (!cell->inner.later.empty() && !cell->inner.writing) {
    if (auto owner = cell->weak_from_this().lock()) {
      cell->inner.writing = true;
      after.emplace_back([owner = std::move(owner)] {
        asio::post(runtime::blocking_pool(), [owner] {
          try {
            run_later(owner);
          } catch (...) {
            logging::error(kTarget, "Record writes failed");
            State::Guard inner(*owner);
            // Without this the queue would stand still and `flush_writes` would never return; now
            // the next release can start a task for what is queued.
            inner->writing = false;
          }
        });
      });
    }
  }
  // Unlocked by hand because the member would let go only after this body, and work below that
  // takes the lock would then deadlock.
  lock_.unlock();
  for (auto it = held_cells.rbegin(); it != held_cells.rend(); ++it) {
    if (*it == cell) {
      // A reverse iterator's base() is one element further on. With A, B, C held and B found,
      // next(it) is at A and its base() is B.
      held_cells.erase(std::next(it).base());
      break;
    }
  }
  for (auto& work : after) work();
}

// Looks only at the calling thread's list, so it is false while another thread holds the lock.
bool State::held(const Cell& cell) {
  return std::find(held_cells.begin(), held_cells.end(), &cell) != held_cells.end();
}

std::uint16_t port() {
  const char* fake = std::getenv("CORVELANE_FAKE_ENGINE");
  if (!fake || std::string_view(fake) != "1") return 8787;
  const char* value = std::getenv("CORVELANE_TEST_PORT");
  if (!value) return 8787;
  // 65535 is the most a uint16_t holds, so this bound keeps the cast below exact. Text that gives
  // no number and a plain 0 both fall back to 8787.
  auto n = text::parse_unsigned(value, 65535);
  return !n || *n == 0 ? 8787 : static_cast<std::uint16_t>(*n);
}

}  // namespace server
