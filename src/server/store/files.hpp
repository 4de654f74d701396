// The database's files, kept by one invariant: what the next start reads is exactly what was
// acknowledged. Every acknowledged record is, at every moment, in a file that a name the next start
// opens leads to, and the log that the start pairs with its database is that database's own.
//
// What a start opens: the path resolved as SQLite resolves it (every link followed) and, beside
// that name, "{name}-wal" and "{name}-shm". The keeper knows the files it uses by identity (device
// and inode), never by name: the open database, its write-ahead log and its shared memory.
//
// Two names of the store's own hold the open files whatever happens to the others:
//   "{path}.held"      a hard link to the open database,
//   "{path}.held-wal"  a hard link to its write-ahead log (once SQLite made it).
// They are also the record of which database the log belongs to, readable before SQLite opens
// anything: a start that finds a log at "{name}-wal" that is not the held one of the database at
// the name moves it aside and never applies it (`recover`). They go at a clean stop whose log was
// emptied into the database.
//
// One routine, `keep`, makes the names a start opens lead to the open files again, whatever
// changed them (a name removed or renamed, another file or a link put there, the folder renamed
// or replaced). It runs when the folder's watch reports a change, before a write when the folder
// cannot be watched, with the checkpoint, and at the stop. By what the path leads to:
//   - the open database (through any links): the log and shared memory get their names beside the
//     resolved name back, by a hard link; a file there that is not ours moves aside
//     ("{name}.aside-{UTC}") first, as SQLite would apply it;
//   - nothing: the open database gets the path back by a hard link (the folder made again when it
//     went), and then the log as above. A link is a single rename-like step, so no crash can
//     come while the records are only in a file without a name that a start opens;
//   - another file: the open database and its log are saved beside it once per divergence, as
//     "{path}.saved-{UTC}" and "{path}.saved-{UTC}-wal" (links, so the pair opens as it was);
//     writes answer 503 and reads go on from the open connection.
// The routine never waits on SQLite: it only renames and links. Only when the open database has
// no name left at all (the held link removed too) is it copied back with SQLite's backup.
//
// A crash anywhere loses nothing that the held names do not give the next start back: `recover`
// puts a held database whose path is free back at the path, pairs it with its held log, and saves
// it beside a path that another file took.
//
// The invariant has a second half: what another program wrote stays written, and a file the user
// put at the path opens as they put it.
//   - Another program may have the database open (a database browser, SQLite's shell). Its log
//     and shared memory are the store's too, and only the last connection to close removes them
//     (SQLite's own rule, told by taking every lock of the file: `close`). A start that finds the
//     database open elsewhere leaves its log and shared memory to SQLite.
//   - A log is paired with a database by what the database holds, not by its name or inode: the
//     seal ("{path}.seal") says what the file was when the server last changed it (its size, the
//     last change of its content and a hash of its first page), written before and after every
//     checkpoint. A start applies the last run's log only to a file still as its seal says, or
//     one that a checkpoint cut short by a crash changed, or one changed while the log was still
//     written (another program's checkpoint); a backup copied into the file after a crash
//     (`cp`, `rsync --inplace`, a restore through SQLite) is opened as it is, and the last run's
//     log is kept beside it, never applied. No log that holds acknowledged records is set aside
//     for its age.
//   - No connection of the server checkpoints on its own (at a commit, or at its close): the
//     database file changes only between two seals.
//   - A disk that makes no hard links (FAT, exFAT, many network and FUSE file systems) holds no
//     held names: a database that loses its name is copied back with SQLite's backup, and the seal
//     alone pairs the log after a crash.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "platform/name_watch.hpp"
#include "server/core/runtime.hpp"
#include "server/store/sqlite.hpp"

namespace server {

// The writer connection of a store, shared with the run of staged writes outside the state's
// lock. `generation` changes whenever the keeper let the files go: a writer taken under an older
// one is not used.
struct Writers {
  std::mutex mutex;
  std::optional<Writer> writer;
  std::atomic<std::uint64_t> generation = 0;  // changed under `mutex`
  // The connection that tells, off the state's lock, whether the database takes a write
  // (`Writer::writable`), opened on first use and again once `generation` changed; one wait for
  // another program's lock at a time (`turn`), so that a wait holds one thread of the pool.
  std::mutex probe_mutex;
  std::optional<Writer> probe;
  std::uint64_t probe_generation = 0;  // under `probe_mutex`
  runtime::AsyncLock turn;
  // How many frames the write-ahead log held at the last commit of any of the server's
  // connections.
  std::atomic<int> log_frames = 0;
};

// The write-ahead log at which a checkpoint is due at once, in frames (SQLite's own automatic
// checkpoint takes the same): the server's connections checkpoint nothing on their own, and a
// log that grows without bound makes every read look through more of it.
inline constexpr int kLogFrames = 1000;

// In test mode, a test names a step of the store's routines in CORVELANE_TEST_CRASH; the program
// kills itself (SIGKILL) when it reaches that step, as a crash at that very point would end it.
void crash_point(std::string_view step);

class Keeper {
 public:
  enum class State {
    kept,       // the names a start opens lead to the open database and its own log
    unwritten,  // the path is free, or ours with a log name that could not be made ours, and it
                // could not be mended: writes answer 503
    taken,      // something else holds the path: writes answer 503
  };

  // Before anything opens `path`: makes the names that a start opens lead to what the last run
  // acknowledged (see the header). Each step is logged; a step that fails fails the start with the
  // file and the cause, and leaves nothing that an open could mistake for the database.
  static Status recover(const std::filesystem::path& path);

  // Takes over the files of `conn`, just connected to `path`; `before` is what the path led to
  // before the connection opened it. Fails when the path led elsewhere by then.
  static Result<std::unique_ptr<Keeper>> attach(Db::Conn& conn, const std::filesystem::path& path, Identity before);
  ~Keeper();

  // The check before a write: `keep` when anything may have changed (the watch reports a
  // change, or there is none), else nothing. 503 while the files are not kept.
  Status check();
  // The routine of this header, after taking the watch's changes. 503 while not kept.
  Status keep();
  // Records the connection's log and shared memory once SQLite made them, and holds the log.
  void note_side_files();
  // Whether another process may hold the database's write lock now: told by asking the kernel
  // for a lock that would conflict with SQLite's on the shared memory (taking nothing), so that a
  // write that finds none waits for nothing before it takes the state's lock. True when it
  // cannot tell.
  bool written_elsewhere() const;
  // Writes what the open database is now to the seal beside the path ("{path}.seal"), with `flush`
  // flushed to disk; with `checkpoint`, before a checkpoint that may change it. A start applies the
  // log of the last run only to a database still as its seal says (see `recover`). Where it cannot
  // be written it is removed; false when it can be neither.
  bool seal(bool checkpoint, bool flush = true);
  // A write ran: the checkpoint is due once writes pause, and at the latest once the oldest write
  // that no checkpoint took in is `kLogBound` old.
  void written();
  bool unsaved() const { return first_unsaved_.has_value(); }
  // Whether the log holds `kLogFrames` or more that no checkpoint took in yet.
  bool log_full() const { return first_unsaved_ && writers_->log_frames.load(std::memory_order_relaxed) >= kLogFrames; }
  // The time by which the log should be checkpointed; none while it holds nothing new.
  std::optional<std::chrono::steady_clock::time_point> checkpoint_due(std::chrono::milliseconds pause,
                                                                      std::chrono::milliseconds bound) const;
  // Moves every record of the log into the database file and empties the log, without waiting for
  // a writer: false when one is busy (the caller tries again later) or when SQLite refused (logged
  // once).
  bool checkpoint();
  // At a stop after which the program may end at once: the routine once more and the log
  // checkpointed. True when the names that the next start opens, or the copy saved beside the
  // path, hold every record.
  bool keep_for_stop();
  // The last act at the stop: the routine once more, the log emptied into the database, and the
  // connection closed. The store's names go only when the log was emptied; otherwise the line says
  // which files must stay together. Fails when the records have no name that a start finds.
  Status close();

  // The name at which the files are kept (the path resolved), the open database, its side files.
  const std::string& file() const { return file_; }
  const std::filesystem::path& path() const { return path_; }
  Identity identity() const { return db_.id; }
  State state() const { return state_; }
  Identity wal() const { return wal_.id; }
  Identity shm() const { return shm_.id; }
  std::shared_ptr<Writers> writers() const { return writers_; }
  int watch_fd() const { return watch_ ? watch_->fd() : -1; }

 private:
  explicit Keeper(Db::Conn& conn) : conn_(conn) {}

  // One of the open files: its identity and a descriptor that keeps it reachable for a link while
  // it has any name (O_PATH: closing it never lets go of a lock that SQLite holds).
  struct Open {
    Identity id;
    platform::UniqueFd fd;
    bool known() const { return id.known(); }
  };
  // What the path resolves to now, as a start would open it.
  enum class Lead { ours, none, other };
  struct Target {
    Lead lead;
    std::string name;  // resolved; the path itself when nothing is there
  };
  Target target() const;
  // Lets the writer connection go; later writers open again.
  void drop_writers();
  // Makes `name` lead to `file`: a foreign file there moves aside first. False when it cannot.
  bool name_ours(Open& file, const std::string& name, const char* what, bool needed);
  // The held names lead to the open database and its log.
  bool hold();
  // The open database and its log saved beside the path, once per divergence.
  void save_beside();
  // Copies the open database with SQLite's backup to the free name `target`, flushed, and says
  // which file the copy is; the cause when it cannot.
  std::optional<std::string> copy_to(const std::string& target, Identity& made);
  // Copies the open database to the free path and opens it there: the last resort once the open
  // file has no name left to link from, or the disk makes no links. The cause when it cannot.
  std::optional<std::string> copy_back();
  // Closes the connection and opens `path_` again, which must lead to `expected` before and after
  // SQLite opens it; the cause when it cannot.
  std::optional<std::string> reopen(Identity expected);
  // The readable descriptor of the open database (`read_`); fails when the file at `file_` is
  // not `db_` any more.
  Status open_read();
  // A checkpoint of SQLite's `mode` that takes the whole log into the database, between two
  // seals; waits `busy_ms` for a reader or writer. False when it did not take in all of it.
  bool sealed_checkpoint(int busy_ms, int mode);
  // Logs `line` at error level once while the files are not kept.
  void log_failure(const std::string& line);
  void enter(State next);
  // Unlinks `name` when it leads to `file`.
  static void unlink_ours(const std::string& name, const Open& file);

  Db::Conn& conn_;
  std::filesystem::path path_;  // as configured
  std::string file_;            // where the files are kept: the path resolved
  Open db_, wal_, shm_;
  // The open database read (for its seal) through a descriptor of its own, kept for as long as a
  // connection of this process has the file open: closing one would let go of SQLite's locks.
  platform::UniqueFd read_;
  // The shared memory opened for `written_elsewhere`, and those of earlier shared memory files
  // that a connection may still use; kept until the connection closes, as `read_`.
  platform::UniqueFd shm_lock_;
  std::vector<platform::UniqueFd> retired_;
  State state_ = State::kept;
  std::string saved_;             // the copy saved beside the path in this divergence
  std::set<std::string> logged_;  // the lines logged since the files were last kept
  std::optional<platform::NameWatch> watch_;
  std::shared_ptr<Writers> writers_ = std::make_shared<Writers>();
  bool closed_ = false;  // by `close`: nothing is done any more
  // The writes that no checkpoint took in yet: the first and the last.
  std::optional<std::chrono::steady_clock::time_point> first_unsaved_;
  std::chrono::steady_clock::time_point last_write_{};
};

}  // namespace server
