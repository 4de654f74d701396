/*
 * Keeps records as JSON texts in SQLite with two layers in memory above the rows: texts known to
 * be stored, and newer texts staged but not yet written. A direct write goes through `put`. A
 * deferred one goes through `stage`, then `Db::apply` or `Writer::run`, then `settle`, and reads
 * show its text from the moment it is staged. `Writer` runs batches on a connection of its own,
 * guarded by a shared mutex and a generation number, while another connection probes whether the
 * write lock is free.
 */
#include "server/store/db.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "server/core/record.hpp"
#include "server/store/files.hpp"
#include "server/store/sqlite.hpp"

namespace server {

using nlohmann::json;

// The names are also written into the lines of refused writes and matched against this function
// when those are read back, so a renamed table would make older lines unreadable.
std::string_view table_name(Table table) {
  switch (table) {
    case Table::workspaces: return "workspaces";
    case Table::tabs: return "tabs";
    case Table::panes: return "panes";
    case Table::presets: return "presets";
    case Table::threads: return "threads";
    case Table::messages: return "messages";
    case Table::notifications: return "notifications";
  }
  return "workspaces";
}

namespace {

// Stored texts parsed into records; 500 when one of them is not JSON.
Result<std::vector<json>> parse_records(const std::vector<std::string>& texts) {
  std::vector<json> records;
  records.reserve(texts.size());
  for (const auto& text : texts) {
    DB_TRY(record, parse_json(text));
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

Db::Db(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&&) noexcept = default;
Db::~Db() = default;

namespace {

// The tables whose stored texts a `Db` keeps: few records, read often.
bool kept_in_memory(Table table) {
  return table == Table::workspaces || table == Table::tabs || table == Table::panes || table == Table::presets;
}

}  // namespace

// Gives the text of the row itself, without regard to staged writes: `stage` needs it as the base
// to compare with, and `get` uses it to tell whether the row exists.
Result<std::optional<std::string>> Db::stored_text(Table table, std::string_view id) {
  // Comes before the lookup, so that a kept text is served only once this check has passed.
  if (kept_in_memory(table)) DB_CHECK(forget_others_writes());
  auto& kept = stored_[static_cast<std::size_t>(table)];
  if (auto it = kept.find(id); it != kept.end()) return std::optional<std::string>(it->second);
  DB_TRY(st, prepare(conn_.get(), table_sql("SELECT data FROM ", table, " WHERE id=?1")));
  DB_CHECK(st.bind(1, id));
  DB_TRY(row, st.step());
  // A missing row is not remembered: asking again for an unknown id queries again.
  if (!row) return std::optional<std::string>();
  std::string text = st.text(0).value_or(std::string());
  if (kept_in_memory(table)) kept.emplace(std::string(id), text);
  return std::optional<std::string>(std::move(text));
}

// The row decides whether the record exists, the staged text what it holds. With A stored and B
// staged the result is B; once the row is removed the result is not found.
Result<json> Db::get(Table table, std::string_view id) {
  DB_TRY(stored, stored_text(table, id));
  if (!stored) return fail(ApiError::not_found());
  const std::string* staged = staged_text(table, id);
  DB_TRY(record, parse_json(staged ? *staged : *stored));
  return expose_resume(table, std::move(record));
}

// Inserts or replaces by id. `parent` counts only for a new row: on a conflict just `data` is
// updated, so a record cannot be moved to another parent this way.
Status Db::put(Table table, const json& record, std::optional<std::string_view> parent) {
  if (!record.is_object()) return fail(ApiError::bad("Missing id"));
  auto id = record.find("id");
  if (id == record.end() || !id->is_string()) return fail(ApiError::bad("Missing id"));
  std::string data = compact(record);
  arrays_[static_cast<std::size_t>(table)].reset();
  DB_TRY(st, prepare(conn_.get(), table_sql("INSERT INTO ", table,
                                            " (id,parent,data) VALUES (?1,?2,?3) ON CONFLICT(id) DO UPDATE SET "
                                            "data=excluded.data")));
  DB_CHECK(st.bind(1, std::string_view(id->get_ref<const std::string&>())));
  DB_CHECK(st.bind(2, parent));
  DB_CHECK(st.bind(3, std::string_view(data)));
  auto& kept = stored_[static_cast<std::size_t>(table)];
  // A copy, not a reference: it is looked up in `staged_` below and only then moved into `kept`.
  auto key = id->get_ref<const std::string&>();
  // Erased before the write, so that a failed one leaves no text in memory that may differ from
  // the row. The `emplace` at the end also needs the key gone, as it would not replace an existing
  // entry.
  kept.erase(key);
  DB_CHECK(st.run());
  // The writes staged before it are superseded; a refused put supersedes none.
  if (auto it = staged_.find({table, key}); it != staged_.end()) {
    // With writes 4 and 5 pending, `cut` becomes 5: when they settle, neither counts as due, while
    // a write staged later as 6 does. Without `text`, reads and the next `stage` go back to the
    // stored row.
    it->second.cut = it->second.last;
    it->second.text.reset();
  }
  // Within a caller's transaction this happens before the commit, so a caller that rolls back and
  // goes on using the `Db` must clear the kept texts, as `store_refused` does.
  if (kept_in_memory(table)) kept.emplace(std::move(key), std::move(data));
  return {};
}

// Lists a table in its own order, all of it or one parent's rows. With `count`, `first` picks the
// head of that order, otherwise the tail; both come back in list order.
Result<std::vector<Db::Row>> Db::rows(Table table, std::optional<std::string_view> parent,
                                      std::optional<std::size_t> count, bool first) {
  // The last rows are read from the end of the list order and turned round afterwards; a
  // negative LIMIT is none.
  const bool last = count && !first;
  // For a table listed oldest first with rowids 1 to 5, the last 2 are read descending as 5, 4 and
  // reversed to 4, 5. For one listed newest first, they are read ascending as 1, 2 and reversed to
  // 2, 1.
  bool descending = newest_first(table) != last;
  DB_TRY(st, prepare(conn_.get(), table_sql("SELECT data, json_valid(data), id FROM ", table,
                                            descending
                                                ? " WHERE (?1 IS NULL OR parent=?1) ORDER BY rowid DESC LIMIT ?2"
                                                : " WHERE (?1 IS NULL OR parent=?1) ORDER BY rowid ASC LIMIT ?2")));
  DB_CHECK(st.bind(1, parent));
  std::int64_t limit = -1;
  // Capped before the cast: a larger count would turn negative and so mean no limit at all. A
  // count of 0 stays 0 and gives no rows.
  if (count) limit = static_cast<std::int64_t>(std::min<std::size_t>(*count, std::numeric_limits<std::int64_t>::max()));
  DB_CHECK(st.bind(2, limit));
  std::vector<Row> rows;
  for (;;) {
    DB_TRY(row, st.step());
    if (!row) break;
    // Judges the stored text even where a staged one would replace it. One bad row fails the whole
    // listing instead of being left out.
    if (st.int64(1) != 1) return fail(ApiError::failure("a stored record of " + std::string(table_name(table)) + " is not JSON"));
    std::string id = st.text(2).value_or(std::string());
    // `staged_text` builds a string key for its lookup; with nothing staged that cost is spared
    // for each row.
    const std::string* staged = staged_.empty() ? nullptr : staged_text(table, id);
    rows.push_back({std::move(id), staged ? *staged : st.text(0).value_or(std::string())});
  }
  if (last) std::reverse(rows.begin(), rows.end());
  return rows;
}

Result<std::vector<std::string>> Db::texts(Table table, std::optional<std::string_view> parent) {
  DB_TRY(rows, this->rows(table, parent));
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (auto& row : rows) texts.push_back(std::move(row.text));
  return texts;
}

Result<std::shared_ptr<const std::string>> Db::array_text(Table table) {
  DB_TRY(listing, this->listing(table));
  // Points at the array inside the listing but shares ownership of the whole listing, so the text
  // stays valid for the caller even after a write drops the kept array.
  return std::shared_ptr<const std::string>(listing, &listing->array);
}

Result<std::vector<json>> Db::list(Table table, std::optional<std::string_view> parent) {
  DB_TRY(texts, this->texts(table, parent));
  DB_TRY(records, parse_records(texts));
  // Only threads take the second pass, which costs one query of `resumes` for each record.
  if (table != Table::threads) return std::move(records);
  for (auto& record : records) {
    DB_TRY(exposed, expose_resume(table, std::move(record)));
    record = std::move(exposed);
  }
  return std::move(records);
}

// Removing an id that has no row succeeds too.
Status Db::remove(Table table, std::string_view id) {
  // The tables are all dropped from memory, not just this one, because foreign keys cascade:
  // deleting a workspace also deletes its tabs, their panes, its threads and their messages. If
  // the delete then fails, the only cost is reading the texts again.
  for (auto& array : arrays_) array.reset();
  for (auto& kept : stored_) kept.clear();
  {
    DB_TRY(st, prepare(conn_.get(), table_sql("DELETE FROM ", table, " WHERE id=?1")));
    DB_CHECK(st.bind(1, id));
    DB_CHECK(st.run());
  }
  // The writes staged before it are superseded: one that a writer ran before the row went, and
  // settles after it, keeps no text of the record for reads and announces nothing.
  if (auto it = staged_.find({table, std::string(id)}); it != staged_.end()) {
    it->second.cut = it->second.last;
    it->second.text.reset();
  }
  // A thread's resume id goes with its row, in the same statement (the trigger
  // `threads_delete_resume`): a removal is one write, refused or done whole.
  return {};
}

namespace {

// Runs one staged write through `st`, its statement (`write_sql`); true when it changed a row.
Result<bool> run_write(sqlite3* db, Stmt& st, const Deferred& write) {
  DB_CHECK(st.bind(1, std::string_view(write.id)));
  DB_CHECK(st.bind(2, std::string_view(write.base)));
  DB_CHECK(st.bind(3, std::string_view(write.data)));
  DB_CHECK(st.run());
  // Counts the rows of the statement just run on this connection, so no other write may come in
  // between. An update that stores an identical text still counts as a change.
  return sqlite3_changes(db) > 0;
}

std::string write_sql(const Deferred& write) {
  // The base text in the condition makes this a compare and swap. If the row still holds the base,
  // it gets the new data; if it holds anything else or is gone, no row changes and the result is
  // false, not an error.
  return table_sql("UPDATE ", write.table, " SET data=?3 WHERE id=?1 AND data=?2");
}

}  // namespace

// The pointer leads into `staged_` and holds only until that entry changes or goes. Null also
// covers an entry whose writes are still pending but were superseded.
const std::string* Db::staged_text(Table table, std::string_view id) const {
  auto it = staged_.find({table, std::string(id)});
  return it != staged_.end() && it->second.text ? &*it->second.text : nullptr;
}

// Prepares a write without running it. The row must exist already, since the statement is an
// update. Every staged write has to be settled once, or its entry stays and goes on hiding the row
// from reads.
Result<Deferred> Db::stage(Table table, const json& record) {
  if (!record.is_object()) return fail(ApiError::bad("Missing id"));
  auto id = record.find("id");
  if (id == record.end() || !id->is_string()) return fail(ApiError::bad("Missing id"));
  Deferred write{0, table, id->get<std::string>(), compact(record), {}};
  auto key = std::make_pair(table, write.id);
  auto it = staged_.find(key);
  if (it != staged_.end() && it->second.text) {
    // Writes to one record form a chain. With A stored, staging B gives base A, and staging C then
    // gives base B. Run in that order they lead from A to C; if B is never written, C finds
    // another base and changes nothing.
    write.base = *it->second.text;
  } else {
    DB_TRY(stored, stored_text(table, write.id));
    if (!stored) return fail(ApiError::not_found());
    write.base = std::move(*stored);
  }
  // One sequence serves all tables and only grows, which is what lets `settle` compare a write
  // with `cut`. It is taken after the last step that can return an error, so a refused stage
  // leaves no trace in `staged_`.
  write.seq = ++staged_seq_;
  Staged& staged = staged_[key];
  staged.text = write.data;
  staged.last = write.seq;
  ++staged.pending;
  arrays_[static_cast<std::size_t>(table)].reset();
  return write;
}

// Runs the write on this object's own connection and leaves the staged entry alone; `settle` has
// to follow, whatever the outcome.
Result<bool> Db::apply(const Deferred& write) {
  DB_TRY(st, prepare(conn_.get(), write_sql(write)));
  return run_write(conn_->db, st, write);
}

// Closes one staged write after its run and tells whether it still counts: it was applied and no
// `put` or `remove` came after it was staged.
bool Db::settle(const Deferred& write, bool applied) {
  // A write that failed leaves the stored text, not the staged one the kept array holds.
  if (!applied) arrays_[static_cast<std::size_t>(write.table)].reset();
  auto it = staged_.find({write.table, write.id});
  // Worked out before the next line, which may erase the entry that holds `cut`.
  bool due = it != staged_.end() && applied && write.seq > it->second.cut;
  // The last pending write takes the entry with it, and reads return to the stored row. Until then
  // a newer staged text stays visible: after B settles with C still pending, `get` gives C.
  if (it != staged_.end() && --it->second.pending == 0) staged_.erase(it);
  // A due write is what the row holds now: writes run in the order they were staged, and no `put`
  // came after it. Of any other the stored text is not known here.
  auto& kept = stored_[static_cast<std::size_t>(write.table)];
  kept.erase(write.id);
  if (due && kept_in_memory(write.table)) kept.emplace(write.id, write.data);
  return due;
}

// Takes a snapshot that can be handed to `Writer`. `writers` is set only while the files are in
// the kept state; without it `Writer::run` refuses and `Writer::writable` reports no obstacle.
Db::File Db::file() const {
  if (!keeper_) return {};
  File file{keeper_->file(), keeper_->identity(), keeper_->wal(), keeper_->shm(), nullptr, 0, keeper_->written_elsewhere()};
  if (keeper_->state() == Keeper::State::kept) {
    file.writers = keeper_->writers();
    // Copied now and compared with the live number later, which shows whether the files changed
    // after the snapshot.
    file.generation = file.writers->generation;
  }
  return file;
}

Writer::Writer(std::unique_ptr<Db::Conn> conn) : conn_(std::move(conn)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

namespace {

// Whether the names of `file` lead to the store's own files, as `file` took them.
bool leads_to_own(const Db::File& file) {
  auto at = [](const std::string& name, Identity ours) {
    struct stat seen {};
    // A side file with no known identity must be absent, so only ENOENT passes; any other failure
    // of `stat` counts as a mismatch. `stat` follows links, so a link is judged by its target.
    if (::stat(name.c_str(), &seen) != 0) return !ours.known() && (errno == ENOENT);
    return ours.known() && Identity{seen.st_dev, seen.st_ino} == ours;
  };
  const std::string& path = file.path.native();
  // The database itself must have a known identity, while the `-wal` and `-shm` files may be
  // unknown as long as nothing exists under their names.
  return file.db.known() && at(path, file.db) && at(path + "-wal", file.wal) && at(path + "-shm", file.shm);
}

}  // namespace

Result<Writer> Writer::open(const Db::File& file) {
  auto elsewhere = [] { return fail(ApiError::internal("the database's names lead to other files")); };
  // Opening creates a missing file (a dangling link's target among them) and the settings read
  // the side files: the names must lead to the store's own before and after.
  if (!leads_to_own(file)) return elsewhere();
  auto conn = std::make_unique<Db::Conn>();
  if (file.writers) conn->log_frames = &file.writers->log_frames;
  DB_CHECK(conn->connect(file.path.string()));
  DB_CHECK(conn->configure());
  if (!leads_to_own(file)) return elsewhere();
  return Writer(std::move(conn));
}

// Runs a batch on the shared writer connection, opened at first use and reused by later batches.
Result<std::vector<bool>> Writer::run(const Db::File& file, const std::vector<Deferred>& writes) {
  if (!file.writers) return fail(ApiError::internal("the database's files are not kept"));
  // Held for the whole batch: it covers the generation check as well as the use of the one
  // connection, so batches run one after another.
  std::lock_guard lock(file.writers->mutex);
  if (file.writers->generation != file.generation) return fail(ApiError::internal("the database's files changed"));
  auto& writer = file.writers->writer;
  if (!writer) {
    auto opened = Writer::open(file);
    if (!opened) return fail(std::move(opened.error()));
    writer.emplace(std::move(*opened));
  }
  auto applied = writer->apply(writes);
  // After any failure the connection is dropped, and the next batch opens a new one, which checks
  // the file names again.
  if (!applied) writer.reset();
  return applied;
}

// Runs the batch as one transaction. Entry i of the result belongs to write i; a false entry means
// its base no longer matched and does not stop the others, whereas an error undoes them all.
Result<std::vector<bool>> Writer::apply(const std::vector<Deferred>& writes) {
  Db::Conn& conn = *conn_;
  // Takes the write lock at the start, so a lock held elsewhere shows up here and not halfway
  // through the updates.
  DB_CHECK(conn.exec("BEGIN IMMEDIATE"));
  std::vector<bool> changed;
  // A lambda, so that an early return from any step, a failed commit included, ends at the one
  // rollback below.
  auto body = [&]() -> Status {
    for (const auto& write : writes) {
      DB_TRY(compiled, conn.compile(write_sql(write)));
      Stmt st(conn.db, compiled);
      DB_TRY(one, run_write(conn.db, st, write));
      changed.push_back(one);
    }
    return conn.exec("COMMIT");
  };
  if (auto done = body(); !done) {
    (void)conn.exec("ROLLBACK");
    return fail(std::move(done.error()));
  }
  return changed;
}

// Tests whether the write lock can be had by taking it and giving it back. Only a lock held
// elsewhere is reported, as status 503; other trouble counts as writable and is left for the real
// write to meet.
Status Writer::writable(const Db::File& file, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!file.writers) return {};
  Writers& writers = *file.writers;
  // Separate from the mutex that `run` holds, so a probe waiting for its lock does not keep a
  // batch from starting. Without a deadline it does not wait for another probe either, but reports
  // the database as locked.
  std::unique_lock lock(writers.probe_mutex, std::defer_lock);
  if (deadline) lock.lock();
  else if (!lock.try_lock()) return fail(ApiError{std::string(kDatabaseLocked), 503});
  // Files that changed since `file` was taken are the write's to meet.
  if (writers.generation != file.generation) return {};
  auto& probe = writers.probe;
  // A probe opened for an earlier generation belongs to files that have since changed.
  if (probe && writers.probe_generation != file.generation) probe.reset();
  if (!probe) {
    auto opened = Writer::open(file);
    if (!opened) return {};
    probe.emplace(std::move(*opened));
    writers.probe_generation = file.generation;
  }
  sqlite3* db = probe->conn_->db;
  long wait = 0;
  if (deadline)
    wait = std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count());
  // The time left is measured after the mutex was taken, so queueing counts against the deadline.
  // It is rounded up, 1.2 ms becoming 2, and a deadline already past gives 0, a single try without
  // waiting.
  sqlite3_busy_timeout(db, static_cast<int>(std::min<long>(wait, kBusyTimeoutMs)));
  // A look without a wait is no failure when it finds the lock taken: the caller waits next.
  std::optional<QuietFailures> quiet;
  if (!deadline) quiet.emplace();
  auto begun = probe->conn_->exec("BEGIN IMMEDIATE");
  if (!begun) {
    if (begun.error().status == 503) return fail(std::move(begun.error()));
    probe.reset();
    return {};
  }
  // The probe wrote nothing. If the rollback fails, closing the connection makes sure that it does
  // not go on holding the write lock.
  if (!probe->conn_->exec("ROLLBACK")) probe.reset();
  return {};
}

// Takes `file` by value, because the coroutine uses it after suspending, when a caller's object
// might be gone.
asio::awaitable<Status> Writer::until_writable(Db::File file) {
  // Set before the queue for a turn, so that waiting there uses up the same allowance as waiting
  // for the lock.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  // Nobody else writes, the usual case: nothing to wait for.
  if (!file.written_elsewhere || !file.writers) co_return Status{};
  if (auto free = writable(file, std::nullopt); free) co_return Status{};
  auto turn = file.writers->turn.lock();
  // The permit lives until the coroutine ends, so one caller at a time goes on to the blocking
  // wait while the others stay suspended.
  auto permit = co_await std::move(turn);
  auto waiting = runtime::blocking([file, deadline] { return writable(file, deadline); });
  co_return co_await std::move(waiting);
}

void Db::wait_for_locks(std::chrono::milliseconds wait) {
  conn_->busy_ms = static_cast<int>(wait.count());
  if (conn_->db) sqlite3_busy_timeout(conn_->db, conn_->busy_ms);
}

Status Db::keep_files() {
  if (!keeper_) return fail(ApiError::failure("database is not open"));
  return keeper_->keep();
}

Status Db::check_files() {
  if (!keeper_) return fail(ApiError::failure("database is not open"));
  return keeper_->check();
}

int Db::watch_fd() const { return keeper_ ? keeper_->watch_fd() : -1; }

void Db::written() {
  if (keeper_) keeper_->written();
}

std::optional<std::chrono::steady_clock::time_point> Db::checkpoint_due(std::chrono::milliseconds pause,
                                                                        std::chrono::milliseconds bound) const {
  if (!keeper_) return std::nullopt;
  return keeper_->checkpoint_due(pause, bound);
}

bool Db::unsaved() const { return keeper_ && keeper_->unsaved(); }
bool Db::log_full() const { return keeper_ && keeper_->log_full(); }

// Without a keeper the answer is true, unlike the checks around it, which answer false.
bool Db::files_kept() const { return !keeper_ || keeper_->state() == Keeper::State::kept; }

bool Db::checkpoint() { return keeper_ && keeper_->checkpoint(); }

bool Db::keep_files_for_stop() { return keeper_ && keeper_->keep_for_stop(); }

Status Db::close() {
  if (!keeper_) return fail(ApiError::failure("database is not open"));
  return keeper_->close();
}

// The `resumes` table alone decides the id that readers see: a `resumeId` inside the stored record
// is removed first, so a stale one cannot show through.
Result<json> Db::expose_resume(Table table, json record) {
  if (table != Table::threads || !record.is_object()) return record;
  record.erase("resumeId");
  DB_TRY(resume_id, resume(text_member(record, "id"), text_member(record, "engine")));
  if (resume_id) record["resumeId"] = std::move(*resume_id);
  return record;
}

// There is at most one row per owner, so `engine` acts as a check: after a thread moves to another
// engine, the id saved for the former one is not returned.
Result<std::optional<std::string>> Db::resume(std::string_view owner, std::string_view engine) {
  DB_TRY(st, prepare(conn_.get(), "SELECT resume_id FROM resumes WHERE owner=?1 AND engine=?2"));
  DB_CHECK(st.bind(1, owner));
  DB_CHECK(st.bind(2, engine));
  DB_TRY(row, st.step());
  if (!row) return std::optional<std::string>();
  return st.text(0);
}

// Replaces the owner's earlier id, whatever engine it was for. The values are given by position,
// so they depend on the column order in the schema.
Status Db::set_resume(std::string_view owner, std::string_view engine, std::string_view resume_id) {
  DB_TRY(st, prepare(conn_.get(),
                     "INSERT INTO resumes VALUES (?1,?2,?3) ON CONFLICT(owner) DO UPDATE SET "
                     "engine=excluded.engine,resume_id=excluded.resume_id"));
  DB_CHECK(st.bind(1, owner));
  DB_CHECK(st.bind(2, engine));
  DB_CHECK(st.bind(3, resume_id));
  // Thread records take their `resumeId` from this table, so the kept array of threads is out of
  // date although no thread row changed.
  arrays_[static_cast<std::size_t>(Table::threads)].reset();
  return st.run();
}

Status Db::clear_resume(std::string_view owner) {
  arrays_[static_cast<std::size_t>(Table::threads)].reset();
  DB_TRY(st, prepare(conn_.get(), "DELETE FROM resumes WHERE owner=?1"));
  DB_CHECK(st.bind(1, owner));
  return st.run();
}

Result<std::vector<std::string>> Db::allowed(std::string_view workspace) {
  DB_TRY(st, prepare(conn_.get(), "SELECT tool FROM allowed_tools WHERE workspace=?1 ORDER BY tool"));
  DB_CHECK(st.bind(1, workspace));
  std::vector<std::string> tools;
  for (;;) {
    DB_TRY(row, st.step());
    if (!row) break;
    if (auto tool = st.text(0)) tools.push_back(std::move(*tool));
  }
  return tools;
}

// An engine with nothing stored gives an empty list; a stored value that is not an array is an
// error.
Result<std::vector<json>> Db::limits(std::string_view engine) {
  std::string text;
  {
    DB_TRY(st, prepare(conn_.get(), "SELECT data FROM provider_limits WHERE engine=?1"));
    DB_CHECK(st.bind(1, engine));
    DB_TRY(row, st.step());
    if (!row) return std::vector<json>();
    text = st.text(0).value_or(std::string());
  }
  DB_TRY(windows, parse_json(text));
  if (!windows.is_array()) return fail(ApiError::failure("stored rate-limit windows are not a JSON array"));
  return std::vector<json>(windows.begin(), windows.end());
}

// Replaces the whole value for the engine. `windows` should be a JSON array: it is not checked
// here, and `limits` refuses anything else when reading.
Status Db::set_limits(std::string_view engine, const json& windows) {
  std::string data = compact(windows);
  DB_TRY(st, prepare(conn_.get(),
                     "INSERT INTO provider_limits(engine,data) VALUES (?1,?2) ON CONFLICT(engine) DO UPDATE SET "
                     "data=excluded.data"));
  DB_CHECK(st.bind(1, engine));
  DB_CHECK(st.bind(2, std::string_view(data)));
  return st.run();
}

#undef DB_TRY
#undef DB_CHECK

}  // namespace server
