// The record store: one SQLite database file with seven JSON record tables, the resume ids of
// threads, the allowed tools of workspaces, the token-usage log and the agents' rate-limit windows.
//
// A `Db` owns exactly one connection. It is not safe for concurrent use: the server keeps it inside
// its state and calls it from one thread at a time, under the state's mutex.
#pragma once
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/core/error.hpp"
#include "server/core/runtime.hpp"

namespace server {

class Keeper;
struct Writers;

// Which file a name or a descriptor leads to.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool known() const { return inode != 0; }
  bool operator==(const Identity&) const = default;
};

// The answer to a write that another program's lock on the database kept out for longer than a
// write waits (`Db::wait_for_locks`, `Writer::writable`).
inline constexpr std::string_view kDatabaseLocked = "The database is locked by another program; changes are not saved";
// How long a write under the state's lock waits for a lock that another connection holds, once the
// server serves: long enough for the server's own writer to commit, short enough that the reads
// waiting for the state's lock are not held. A request waits for another program's lock before it
// takes the state's lock (`Writer::until_writable`), up to the busy timeout.
inline constexpr std::chrono::milliseconds kLockedWriteWait{250};
// How long a read may take what the store keeps of the tables without looking for another
// program's commits: one that commits is seen by the reads that come this long after it.
inline constexpr std::chrono::milliseconds kOthersCheck{50};

// The seven record tables, in this order. Each has the columns id (primary key), parent and data
// (the record as compact JSON with its members in key order).
enum class Table { workspaces, tabs, panes, presets, threads, messages, notifications };
inline constexpr std::size_t kTableCount = 7;

// The SQL name of a table ("workspaces", "tabs", ...).
std::string_view table_name(Table table);

// A record write decided under the state's lock and run after it is let go, by a `Writer` (or,
// when that fails, by the `Db` that staged it).
struct Deferred {
  std::uint64_t seq = 0;  // the order of staging, per `Db`
  Table table = Table::panes;
  std::string id;
  std::string data;  // the record as compact JSON
  std::string base;  // the write updates the row only while it holds this text
};

class Db {
 public:
  // Opens or creates the database file (and its missing parent folders), applies the schema, the
  // clean-up of older files and the one-time seed, and resets every pane to not alive and "idle" and
  // every "working" thread to "idle". The file has mode 0600.
  static Result<Db> open(const std::filesystem::path& path);

  Db(Db&&) noexcept;
  Db& operator=(Db&&) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // The record with that id; 404 "Not found" when there is none. Thread records carry the resume
  // id of their current engine as "resumeId" (see expose_resume).
  Result<nlohmann::json> get(Table table, std::string_view id);
  // Inserts or updates a record by its text "id" (400 "Missing id" without one). The parent is kept
  // from the first insert; an update changes only the data and keeps the record's list position.
  Status put(Table table, const nlohmann::json& record, std::optional<std::string_view> parent);
  // Every record, or those with the given parent, in first-insertion order: newest first for
  // threads and notifications, oldest first for the other tables.
  Result<std::vector<nlohmann::json>> list(Table table, std::optional<std::string_view> parent = std::nullopt);
  // The stored texts of `list` for a table without a read rule (every table but threads), not
  // parsed: each is the record's compact JSON with its members in key order, as `put` wrote it.
  // 500 when a stored text is not JSON (SQLite checks it, far faster than a parse).
  Result<std::vector<std::string>> texts(Table table, std::optional<std::string_view> parent = std::nullopt);
  // A record's id and stored text.
  struct Row {
    std::string id;
    std::string text;
  };
  // The rows of `texts`, or only `count` of them in the same order: the last ones, or with
  // `first` the first ones (the others are not read).
  Result<std::vector<Row>> rows(Table table, std::optional<std::string_view> parent,
                                std::optional<std::size_t> count = std::nullopt, bool first = false);
  // Every record of a table, as `list` gives them, in one JSON array text: each record's compact
  // text with its members in key order, for threads after the read rule (`expose_resume`). A
  // stored text is taken as `put` wrote it, nothing parsed: a thread's resume id is put into its
  // text where the members' order puts it. Only a text that `put` would not have written (with a
  // line break; of a thread, a stored "resumeId", an escaped member name or engine) is parsed and
  // written anew: every record is on one line. 500 when a stored text is not JSON. Built on first use and kept, shared, until the table changes through
  // `put`, `stage`, a failed staged write or `remove` (any remove drops every kept listing:
  // deletes cascade), and for threads until a resume id is set or cleared, or until another
  // connection commits (another program's writes are listed by the calls `kOthersCheck` after).
  struct Listing {
    std::string array;  // "[" records joined by "," "]"
    // Each record's text within `array`: offset and length, in list order.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t size() const { return spans.size(); }
    std::string_view record(std::size_t i) const {
      return std::string_view(array).substr(spans[i].first, spans[i].second);
    }
  };
  Result<std::shared_ptr<const Listing>> listing(Table table);
  // Sets how long reads go without looking for another connection's commits (`kOthersCheck`).
  void check_others_every(std::chrono::milliseconds every) { others_check_ = every; }
  // The `array` of `listing`.
  Result<std::shared_ptr<const std::string>> array_text(Table table);
  // Stages a change of an existing record: every read of this `Db` gives the changed record at
  // once, until the write is settled; the write (an update of the row only while it still holds
  // its current text) is returned to be run. 404 "Not found" when there is no such record. A
  // `put` of the record that the store takes supersedes every write staged for it before.
  Result<Deferred> stage(Table table, const nlohmann::json& record);
  // Runs a staged write on this connection: the fallback when its `Writer` failed. True when it
  // changed a row.
  Result<bool> apply(const Deferred& write);
  // Ends a staged write, written (`applied`: it changed a row) or not. True when the record is
  // now stored as staged and no `put` superseded it: its event is due.
  bool settle(const Deferred& write, bool applied);
  // The database's files as the store keeps them, taken under the state's lock for the staged
  // writes that run outside it (`Writer::run`): the path, the file that the connection opened,
  // its side files, and the writer connection shared with the store (none while the files are not
  // kept).
  struct File {
    std::filesystem::path path;
    Identity db, wal, shm;
    std::shared_ptr<Writers> writers;
    std::uint64_t generation = 0;  // of `writers` when taken
    // Whether another process may have held the database's write lock when it was taken: only
    // then does a write wait for it (`Writer::until_writable`).
    bool written_elsewhere = true;
  };
  File file() const;

  // How long this connection's statements wait for a lock that another connection holds (the busy
  // timeout, 5 s, from the open on).
  void wait_for_locks(std::chrono::milliseconds wait);

  // Deletes a record (a missing one is fine); foreign keys cascade to its children. Deleting a
  // thread also forgets its resume id. The writes staged for the record before are superseded, as
  // by a `put`: reads no longer give it once they settle.
  Status remove(Table table, std::string_view id);

  // The read rule of thread records: any stored "resumeId" is dropped and the resume id recorded
  // for the thread's id and current "engine" put in its place, when there is one. Records of other
  // tables come back unchanged.
  Result<nlohmann::json> expose_resume(Table table, nlohmann::json record);
  // The resume id recorded for the owner when it belongs to that engine.
  Result<std::optional<std::string>> resume(std::string_view owner, std::string_view engine);
  // Records the owner's resume id, replacing its earlier one of any engine.
  Status set_resume(std::string_view owner, std::string_view engine, std::string_view resume_id);
  Status clear_resume(std::string_view owner);

  // The allowed tool names of a workspace, sorted.
  Result<std::vector<std::string>> allowed(std::string_view workspace);

  // Appends one token count at the current time, or at `at` (counts above the largest signed 64-bit
  // value are stored as that value).
  Status record_usage(std::string_view engine, std::uint64_t tokens, std::optional<std::string_view> at = std::nullopt);
  // The usage report: {"window":"7d","percent","resetsAt","daily":[84 local days],"byEngine":[4]}
  // measured against the weekly token budget.
  Result<nlohmann::json> usage(double budget);

  // The stored rate-limit windows of an agent (empty when none are stored).
  Result<std::vector<nlohmann::json>> limits(std::string_view engine);
  Status set_limits(std::string_view engine, const nlohmann::json& windows);

  // The database's files (see `store/files.hpp`): the routine that keeps them, run at once, after
  // the changes that the folder's watch reported; 503 while they are not kept. The watch's
  // descriptor (-1 without one) is readable while a change waits.
  Status keep_files();
  int watch_fd() const;
  // The check that every write makes first, without a write: cheap while nothing changed.
  Status check_files();
  // A write ran outside this connection (by a `Writer`).
  void written();
  // When the log should be checkpointed: once writes have paused for `pause`, and at the latest
  // once the oldest write that no checkpoint took in is `bound` old; none while it holds nothing
  // new.
  std::optional<std::chrono::steady_clock::time_point> checkpoint_due(std::chrono::milliseconds pause,
                                                                      std::chrono::milliseconds bound) const;
  // Whether the log holds a write that no checkpoint took in yet.
  bool unsaved() const;
  // Whether the log has grown to where a checkpoint is due at once (`kLogFrames`).
  bool log_full() const;
  // Whether the files are kept (see `store/files.hpp`); while they are not, the routine is tried
  // again from time to time.
  bool files_kept() const;
  // Moves every record of the write-ahead log into the database file and empties the log, so that
  // the file alone holds them; without waiting for a writer. False when a writer was busy or SQLite
  // refused: the caller tries again later.
  bool checkpoint();
  // At a stop after which the program may end at once: the files kept once more and the log
  // checkpointed, so that the names that the next start opens, or the copy saved beside the path,
  // hold every record. False when none does.
  bool keep_files_for_stop();
  // At the stop: the files kept once more, then the connection closed (the side files removed
  // while they are its own), after which every operation fails. Fails when the records could be
  // kept neither at the path nor in a copy beside it.
  Status close();

  // A write that the store refused, handed by the stop to the next open (`keep_refused`): a record
  // stored, a resume id, a token count at its time, or an agent's rate-limit windows.
  static std::string refused_put(Table table, const nlohmann::json& record, std::optional<std::string_view> parent);
  static std::string refused_resume(std::string_view owner, std::string_view engine, std::string_view resume_id);
  static std::string refused_usage(std::string_view engine, std::uint64_t tokens, std::string_view at);
  static std::string refused_limits(std::string_view engine, const nlohmann::json& windows);
  // Keeps refused writes for the next open, which stores them once, in order, before it resets
  // anything (`Db::open`; see `store/pending.cpp`): in the pending file beside the database, or,
  // while another file holds the path, in the open database itself, which the copy saved beside
  // the path is. Fails, with the cause, when they are lost.
  Status keep_refused(const std::vector<std::string>& writes);

  struct Conn;

 private:
  explicit Db(std::unique_ptr<Conn> conn);
  // Stores the batches of refused writes in `text`, one transaction for them all; with `once`, only
  // batches not stored before, each marked stored in the same transaction. A write that no longer
  // fits (its parent is gone) is skipped and logged.
  Status store_batches(const std::string& text, bool once);
  // Stores the pending file of an earlier stop, then removes it; it stays for the next start when
  // the store refuses it.
  void store_pending();
  std::unique_ptr<Conn> conn_;
  // Destroyed before the connection, which it looks after.
  std::unique_ptr<Keeper> keeper_;
  // The kept listings of `listing`, by table; empty where none is kept.
  std::array<std::shared_ptr<const Listing>, kTableCount> arrays_;
  // Drops what this connection keeps of the tables (`arrays_`, `stored_`) when another connection
  // committed since it last looked: another program, or this server's writer. SQLite's data
  // version of the file tells, asked at most once per `others_check_` (asking opens a read
  // transaction: a read of a kept listing would cost twice as much).
  Status forget_others_writes();
  std::int64_t data_version_ = -1;
  std::chrono::steady_clock::time_point others_checked_{};
  std::chrono::milliseconds others_check_ = kOthersCheck;
  // The listing of threads (`listing`).
  Status list_threads(Listing& listing);
  // The stored texts of the records of the small tables that are read often (workspaces, tabs,
  // panes and presets), by record, as this connection last read or wrote them: a read of one
  // needs no query. Every change of a row through this `Db` updates its text here, a staged write
  // once it is settled; a `remove` (whose deletes cascade) and a commit of another connection
  // empty the whole cache.
  std::array<std::map<std::string, std::string, std::less<>>, kTableCount> stored_;
  // The stored text of a record, from `stored_` or read (and kept there); none when the row is
  // missing.
  Result<std::optional<std::string>> stored_text(Table table, std::string_view id);
  // The staged writes not settled yet, by record.
  struct Staged {
    std::optional<std::string> text;  // what reads give while the stored row is older
    std::uint64_t last = 0;           // the last write staged
    std::uint64_t cut = 0;            // writes up to this one were superseded by a `put`
    std::size_t pending = 0;
  };
  std::map<std::pair<Table, std::string>, Staged> staged_;
  std::uint64_t staged_seq_ = 0;
  // The staged text of a record, when reads must give it instead of the stored one.
  const std::string* staged_text(Table table, std::string_view id) const;
};

// A connection of its own to a `Db`'s file, for staged writes run outside the state's lock. Used
// by one thread at a time. It never looks after the files: the `Db` does, and lets the writer go
// whenever they change, so the writer never meets another file, log or shared memory than the
// store's own.
class Writer {
 public:
  // Opens the file only while the names lead to the store's own file and side files, checked
  // before and after opening: a connection to another file would write it, and one to another log
  // would split the records between two logs.
  static Result<Writer> open(const Db::File& file);
  // Runs `writes` on the store's writer connection (opened on first use) while the files are as
  // `file` took them; fails when they are not, or the writer failed (the next run opens it
  // again), and the caller runs them on the `Db` instead.
  static Result<std::vector<bool>> run(const Db::File& file, const std::vector<Deferred>& writes);
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();
  // Runs the writes in order in one transaction: for each, whether it changed a row. A failure
  // leaves none of them written.
  Result<std::vector<bool>> apply(const std::vector<Deferred>& writes);
  // Whether the database takes a write now, told without the state's lock by taking the
  // database's write lock on a connection of its own and letting it go at once: waits for another
  // connection's lock until `deadline` (none: not at all) and answers 503 `kDatabaseLocked` when
  // it is still held then. Any other failure answers nothing: the write meets it itself.
  static Status writable(const Db::File& file, std::optional<std::chrono::steady_clock::time_point> deadline);
  // Waits, holding neither the state's lock nor a thread of the runtime, until the database takes
  // a write, for at most the busy timeout: a request that writes awaits it before it takes the
  // state's lock, so that its write does not hold the lock while another program holds the
  // database's, and reads go on meanwhile.
  static asio::awaitable<Status> until_writable(Db::File file);

 private:
  explicit Writer(std::unique_ptr<Db::Conn> conn);
  std::unique_ptr<Db::Conn> conn_;
};

}  // namespace server
