// The database's files, kept by one invariant: at rest, the database file alone holds every
// acknowledged record, and the names that a start opens lead to nothing that could change what
// it reads.
//
// The keeper knows the files by identity, never by whether a name resolves: the file that the
// connection opened (its device and inode, and its link count through a descriptor of its own),
// and the write-ahead log and shared-memory file that the connection uses under the names
// "{file}-wal" and "{file}-shm". Any difference between those and what the names lead to now (a
// name gone, another file, a link, a loop, another log, the folder replaced) is handled by one
// routine, `keep`. It runs when the watch of the folder reports a change, before every write when
// the folder cannot be watched, when writes have paused (with the checkpoint) and at the stop.
//
// The routine, in this order:
// 1. The writer connection lets go of the files.
// 2. While the path is ours or free, a file under a side name that is not ours moves aside
//    ("{name}.aside-{UTC time}"): SQLite would apply it to the database that the path will hold.
//    Under a path that another file holds, such a file may be that file's own and stays.
// 3. The connection's log is checkpointed into its own file, wherever that is now, and emptied:
//    what is left of it under its name can then change nothing.
// 4. By what the path leads to:
//    - the open database: the connection is opened again on it, with new side files;
//    - nothing: the open database is written back (a copy whole at "{file}.write-back", then
//      renamed to the path without replacing anything) and opened there;
//    - anything else: the open database is saved beside it ("{file}.saved-{UTC time}") once;
//      writes answer 503 and reads go on from the open connection.
//    Our own side files leave their names before the connection could meet them again.
// Each line is logged once until the files are kept again.
//
// A crash anywhere in the routine loses nothing that a crash just before it would not: the copy of
// a write-back is whole under "{file}.write-back" before it takes the path, and the next open
// finishes the write-back (`recover`).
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
#include "server/store/sqlite.hpp"

namespace server {

// The writer connection of a store, shared with the run of staged writes outside the state's
// lock. `generation` changes whenever the keeper let the files go: a writer taken under an older
// one is not used.
struct Writers {
  std::mutex mutex;
  std::optional<Writer> writer;
  std::atomic<std::uint64_t> generation = 0;  // changed under `mutex`
};

class Keeper {
 public:
  enum class State {
    kept,       // the names lead to the open database and its own side files, or to none
    unwritten,  // the path is free, or ours with a log that could not be emptied into it, and the
                // open database could not be put there: writes answer 503
    taken,      // something else holds the path: writes answer 503
  };

  // Takes over the files of `conn`, just connected to `name`; `before` is what the name led to
  // before the connection opened it. Fails when the name led elsewhere by then.
  static Result<std::unique_ptr<Keeper>> attach(Db::Conn& conn, Identity before);
  ~Keeper();

  // The check before a write: `keep` when anything may have changed (the watch reports a
  // change, or there is none), else nothing. 503 while the files are not kept.
  Status check();
  // The routine of this header, after taking the watch's changes. 503 while not kept.
  Status keep();
  // Records the first sight of the connection's side files, once SQLite made them.
  void note_side_files();
  // A write ran: the checkpoint is due once writes pause.
  void written() {
    dirty_ = true;
    last_write_ = std::chrono::steady_clock::now();
  }
  bool dirty() const { return dirty_; }
  std::chrono::steady_clock::time_point last_write() const { return last_write_; }
  // Moves every record of the log into the database file and empties the log, without waiting for
  // a writer: false when one is busy (the caller tries again later) or when SQLite refused.
  bool checkpoint();
  // At a stop: the routine once more and the log checkpointed. True when the file at the path,
  // or the copy saved beside it, holds every record.
  bool settle();
  // The last act at the stop: the routine once more, then the connection is closed. Closing
  // removes the side files only when they are still ours.
  Status close();
  // The refused writes that the stop could not store, for the next start: written beside the
  // database file, or, while another file holds the path, into the open database before it is saved
  // beside it once more. The cause when they are lost.
  std::optional<std::string> keep_refused(const std::string& lines);
  // Saves the open database beside the path once more, as a new copy; the cause when it cannot.
  std::optional<std::string> save_again();

  // Before anything opens `file`: takes over an interrupted write-back (a whole copy left at
  // "{file}.write-back" takes the path when that is free, else it becomes a saved copy; whatever
  // lies under the side names moves aside first, since none of it can belong to the copy), and
  // removes the private files of copies that a crash left unfinished.
  static void recover(const std::string& file);
  // The refused writes kept beside `file` by an earlier stop: "{file}.pending".
  static std::string refused_name(const std::string& file) { return file + ".pending"; }

  const std::string& file() const { return file_; }
  Identity identity() const { return db_; }
  State state() const { return state_; }
  Identity wal() const { return wal_.seen; }
  Identity shm() const { return shm_.seen; }
  std::shared_ptr<Writers> writers() const { return writers_; }
  int watch_fd() const { return watch_ ? watch_->fd() : -1; }

 private:
  explicit Keeper(Db::Conn& conn) : conn_(conn) {}

  struct Side {
    const char* suffix;  // "-wal" or "-shm"
    const char* what;    // for the log
    Identity seen;       // ours, once seen
  };
  // What a name leads to, measured against ours.
  enum class Lead { ours, none, other };
  Lead lead_of(const std::string& name, Identity ours, bool follow) const;
  Lead path_lead() const;
  // Lets the writer connection go; later writers open again.
  void drop_writers();
  // Moves a side file that is not ours out of the way; false when it could not.
  bool move_aside(Side& side);
  // Removes the names of our own side files and forgets them; closing the connection then
  // touches no name.
  void clear_own_sides();
  // Writes a whole copy of the open database to `target` (private, renamed into place only when
  // whole; `replace`: over what is there, else never over anything). The cause when it cannot.
  std::optional<std::string> copy_to(const std::string& target, bool replace);
  // The open database saved beside the path, once per divergence.
  void save_beside();
  // The open database copied back to the free path and opened there; the cause when it cannot.
  std::optional<std::string> write_back();
  // Closes the connection (its side files left under their names) and opens `file_` again; the
  // cause when it cannot.
  std::optional<std::string> reopen();
  // Logs `line` at error level once while the files are not kept.
  void log_failure(const std::string& line);
  void enter(State next);

  Db::Conn& conn_;
  std::string file_;        // as SQLite names it
  platform::UniqueFd handle_;  // the open database's file, for its link count (O_PATH: no locks)
  Identity db_;
  Side wal_{"-wal", "write-ahead log", {}};
  Side shm_{"-shm", "shared-memory file", {}};
  // The connection's side files left their names (`clear_own_sides`): it must be opened again
  // before it writes to its file at the path.
  bool detached_ = false;
  State state_ = State::kept;
  std::string saved_;       // the copy saved beside the path in this divergence
  std::set<std::string> logged_;  // the lines logged since the files were last kept
  std::optional<platform::NameWatch> watch_;
  std::shared_ptr<Writers> writers_ = std::make_shared<Writers>();
  bool dirty_ = false;
  bool closed_ = false;  // by `close`: nothing is done any more
  std::chrono::steady_clock::time_point last_write_{};
};

}  // namespace server
