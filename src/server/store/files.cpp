#include "server/store/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "server/core/log.hpp"

namespace server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = logging::target::server;

std::string errno_text(int err) { return std::strerror(err); }

Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

ApiError removed_error() {
  return ApiError{"The database file was removed and could not be written back; changes are not saved", 503};
}
ApiError replaced_error() { return ApiError{"The database file was replaced by another file; changes are not saved", 503}; }

// The store's own names beside the configured path.
std::string held_name(const fs::path& path) { return path.string() + ".held"; }
std::string held_log_name(const fs::path& path) { return path.string() + ".held-wal"; }

// A name that nothing holds yet: `base` with the UTC time ("20261216T131500Z"), and a number
// after it when that is taken (with any of `suffixes` too).
std::string free_name(const std::string& base, std::initializer_list<const char*> suffixes = {}) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  auto taken = [&](const std::string& name) {
    struct stat seen {};
    if (::lstat(name.c_str(), &seen) == 0) return true;
    for (const char* suffix : suffixes)
      if (::lstat((name + suffix).c_str(), &seen) == 0) return true;
    return false;
  };
  std::string name = base + stamp;
  for (int n = 2; n < 1000 && taken(name); ++n) name = base + stamp + "-" + std::to_string(n);
  return name;
}

// The folder of `file` flushed, so that a rename or link in it survives a crash of the machine;
// a failure is logged.
void sync_folder(const std::string& file) {
  std::string folder = fs::path(file).parent_path().string();
  platform::UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0)
    logging::error(kTarget, "Could not flush the folder " + folder + " to disk: " + errno_text(errno));
}

// Gives the file open as `fd` the further name `name`, which must be free. 0, or the errno value:
// ENOENT when the file has no name left to link from, EEXIST when the name is taken. Where this
// process cannot reach its own descriptors in /proc (it gave up root), the file's name `known` is
// linked instead, and kept only when it was the file.
int link_open(int fd, const std::string& name, const std::string& known = {}) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  int err = errno;
  if (err != EACCES && err != EPERM || known.empty()) return err;
  if (::link(known.c_str(), name.c_str()) != 0) return errno;
  struct stat own {}, linked {};
  if (::fstat(fd, &own) == 0 && ::lstat(name.c_str(), &linked) == 0 && own.st_dev == linked.st_dev &&
      own.st_ino == linked.st_ino)
    return 0;
  ::unlink(name.c_str());
  return ENOENT;
}

// Makes the last close of `db` leave its side files under their names: the keeper removes them
// itself, by identity.
void keep_side_names(sqlite3* db) {
  if (!db) return;
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
}

// What `name` itself (not followed) is: none, the file `ours`, or another file (a link among them).
enum class Seen { none, ours, other };
Seen seen_at(const std::string& name, Identity ours) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? Seen::none : Seen::other;
  return ours.known() && S_ISREG(st.st_mode) && identity_of(st) == ours ? Seen::ours : Seen::other;
}

// Moves `name` out of the way to "{name}.aside-{UTC}" (never over anything), with a line saying
// `why`. True when the name is free afterwards.
bool move_aside(const std::string& name, const std::string& why) {
  std::string aside = free_name(name + ".aside-");
  if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == ENOENT) return true;
    logging::error(kTarget, "Could not move " + name + " aside: " + errno_text(errno));
    return false;
  }
  logging::error(kTarget, "Moved " + name + " aside to " + aside + ": " + why);
  return true;
}

// A regular file at `name`, not followed: its identity; unknown when there is none. Anything else
// at one of the store's own names moves aside; false when it cannot.
bool own_file(const std::string& name, Identity& id) {
  id = {};
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    logging::error(kTarget, "Cannot look at " + name + ": " + errno_text(errno));
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    id = identity_of(st);
    return true;
  }
  return move_aside(name, "it is not a file that the store made");
}

// Where a start opens `path`: the name as SQLite resolves it (every link followed; a missing file
// in an existing folder is created there), and the identity of the file there.
struct Resolved {
  enum { none, file, broken } what;  // broken: a dangling link, a loop, a folder, unreadable
  std::string name;
  Identity id;
};
Resolved resolve(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return {errno == ENOENT || errno == ENOTDIR ? Resolved::none : Resolved::broken, path.string(), {}};
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {Resolved::broken, path.string(), {}};
  std::string name(real);
  ::free(real);
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {Resolved::broken, name, {}};
  return {Resolved::file, name, identity_of(st)};
}

}  // namespace

void crash_point(std::string_view step) {
  const char* fake = std::getenv("CORVELANE_FAKE_ENGINE");
  const char* at = std::getenv("CORVELANE_TEST_CRASH");
  if (fake && std::string_view(fake) == "1" && at && step == at) ::kill(::getpid(), SIGKILL);
}

// ---- The start ----

Status Keeper::recover(const fs::path& path) {
  const std::string base = path.string();
  auto failed = [&](const std::string& what, int err) {
    return fail(ApiError::failure("cannot " + what + ": " + errno_text(err)));
  };
  // Copies of earlier builds were made under "{name}.XXXXXX" (six characters) and renamed once
  // whole; a crash left those unfinished.
  {
    fs::path folder = path.parent_path();
    std::string file = path.filename().string();
    std::error_code ec;
    for (fs::directory_iterator it(folder.empty() ? "." : folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.ends_with("-journal")) name.resize(name.size() - 8);
      std::size_t dot = name.rfind('.');
      bool unfinished = dot != std::string::npos && name.size() - dot == 7 &&
                        (name.starts_with(file + ".write-back.") || name.starts_with(file + ".saved-") ||
                         name.starts_with(file + ".pending."));
      if (unfinished) ::unlink(it->path().c_str());
    }
  }

  Identity held, held_log, staged;
  if (!own_file(held_name(path), held) || !own_file(held_log_name(path), held_log) ||
      !own_file(base + ".write-back", staged))
    return fail(ApiError::failure("cannot move a file that the store did not make out of its names beside " + base));

  // An earlier build wrote the open database back through a whole copy at "{path}.write-back".
  if (staged.known()) {
    if (resolve(path).what == Resolved::none) {
      if (::renameat2(AT_FDCWD, (base + ".write-back").c_str(), AT_FDCWD, base.c_str(), RENAME_NOREPLACE) != 0)
        return failed("finish the write-back of " + base, errno);
      sync_folder(base);
      logging::error(kTarget, "Finished the interrupted write-back of the database to " + base);
    } else {
      std::string saved = free_name(base + ".saved-");
      if (::renameat2(AT_FDCWD, (base + ".write-back").c_str(), AT_FDCWD, saved.c_str(), RENAME_NOREPLACE) != 0)
        return failed("save the copy " + base + ".write-back", errno);
      logging::error(kTarget, "An interrupted write-back of " + base + " left a copy; another file holds the path, so the copy was saved to " + saved);
    }
  }

  Resolved at = resolve(path);
  if (held.known()) {
    if (at.what == Resolved::none) {
      // The last run ended while the database had no name at its path.
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) return fail(ApiError::failure("cannot create " + path.parent_path().string() + ": " + ec.message()));
      if (::link(held_name(path).c_str(), base.c_str()) != 0) return failed("put " + held_name(path) + " back at " + base, errno);
      sync_folder(base);
      logging::error(kTarget, "Put the database that the last run held back at " + base);
      at = resolve(path);
    } else if (at.id != held) {
      // Another file took the path: the last run's database and its log are saved beside it,
      // and its log leaves the name where it would be applied to that file.
      // Saved once: the last run may have saved it already and ended before it let go of the
      // held names.
      std::string saved;
      {
        std::error_code ec;
        std::string prefix = path.filename().string() + ".saved-";
        for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
          std::string name = it->path().filename().string();
          if (name.starts_with(prefix) && !name.ends_with("-wal") && !name.ends_with("-shm") &&
              seen_at(it->path().string(), held) == Seen::ours)
            saved = it->path().string();
        }
      }
      bool again = saved.empty();
      if (again) saved = free_name(base + ".saved-", {"-wal"});
      // Links, then the held names go: a crash anywhere leaves the held names for the next start.
      if (again && ::link(held_name(path).c_str(), saved.c_str()) != 0) return failed("save " + held_name(path), errno);
      if (held_log.known() && seen_at(saved + "-wal", held_log) != Seen::ours) {
        if (seen_at(saved + "-wal", held_log) == Seen::other && !move_aside(saved + "-wal", "it is not the log of " + saved))
          return failed("move " + saved + "-wal aside", errno);
        if (::link(held_log_name(path).c_str(), (saved + "-wal").c_str()) != 0) return failed("save " + held_log_name(path), errno);
      }
      if (held_log.known() && at.what == Resolved::file && seen_at(at.name + "-wal", held_log) == Seen::ours)
        ::unlink((at.name + "-wal").c_str());
      unlink_ours(held_log_name(path), Open{held_log, {}});
      unlink_ours(held_name(path), Open{held, {}});
      sync_folder(base);
      if (again)
        logging::error(kTarget, "The database of the last run was not at " + base + ", which another file holds; it was saved to " + saved);
      held = held_log = {};
    }
  }

  if (at.what != Resolved::file) return {};
  // The log that the start pairs with the database: the held one when the database is the held
  // one; none of another database.
  std::string log = at.name + "-wal";
  Seen log_seen = seen_at(log, held_log);
  if (held.known() && held_log.known() && log_seen != Seen::ours) {
    // A held log older than the database was taken in by a program that opened the database after
    // the last run (SQLite checkpoints a log before it removes it): applied again, it would undo
    // that program's changes.
    struct stat db_st {}, log_st {};
    if (::stat(at.name.c_str(), &db_st) == 0 && ::stat(held_log_name(path).c_str(), &log_st) == 0 &&
        std::pair(log_st.st_mtim.tv_sec, log_st.st_mtim.tv_nsec) < std::pair(db_st.st_mtim.tv_sec, db_st.st_mtim.tv_nsec)) {
      if (!move_aside(held_log_name(path), "the database " + at.name + " was changed after it"))
        return failed("move " + held_log_name(path) + " aside", errno);
      held_log = {};
      log_seen = seen_at(log, held_log);
    }
  }
  if (held.known() && held_log.known() && log_seen != Seen::ours) {
    if (log_seen == Seen::other && !move_aside(log, "it is not the write-ahead log of " + at.name))
      return failed("move " + log + " aside", errno);
    if (::link(held_log_name(path).c_str(), log.c_str()) != 0) return failed("put the log of " + at.name + " back at " + log, errno);
    sync_folder(log);
    logging::error(kTarget, "Put the write-ahead log that the last run held back at " + log);
  } else if (held.known() && !held_log.known() && log_seen == Seen::other) {
    // The held database's log never got a held name, so it had none with records yet.
    struct stat st {};
    if (::lstat(log.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0) &&
        !move_aside(log, "it is not the write-ahead log of " + at.name))
      return failed("move " + log + " aside", errno);
  }
  // SQLite opens the side files through whatever is at their names.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string name = at.name + suffix;
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !move_aside(name, "it is not a file that SQLite made"))
      return failed("move " + name + " aside", errno);
  }
  return {};
}

// ---- The running store ----

Result<std::unique_ptr<Keeper>> Keeper::attach(Db::Conn& conn, const fs::path& path, Identity before) {
  std::unique_ptr<Keeper> keeper(new Keeper(conn));
  keeper->path_ = path;
  keeper->file_ = conn.filename();
  // O_PATH: closing it never lets go of a lock that SQLite holds on the file.
  platform::UniqueFd handle(::open(keeper->file_.c_str(), O_PATH | O_CLOEXEC));
  struct stat st {};
  if (!handle || ::fstat(handle.get(), &st) != 0)
    return fail(ApiError::failure("cannot look at " + keeper->file_ + ": " + errno_text(errno)));
  if (before.known() && identity_of(st) != before)
    return fail(ApiError::failure("the database file " + keeper->file_ + " was replaced while it was opened"));
  keeper->db_ = {identity_of(st), std::move(handle)};
  fs::path folder = path.parent_path();
  if (auto watch = platform::NameWatch::open(folder.empty() ? "." : folder)) keeper->watch_.emplace(std::move(*watch));
  else logging::warn(kTarget, "Database folder watch unavailable: " + watch.error() + "; the files are looked at before every write");
  if (!keeper->hold())
    logging::error(kTarget, "The database " + keeper->file_ + " could not be held under " + held_name(path) +
                                ": a crash while its names are changed may lose records");
  conn.keeper = keeper.get();
  return keeper;
}

Keeper::~Keeper() {
  // A store that was not closed (a failed open) leaves no held name that could outlive its files.
  if (!closed_) (void)close();
  drop_writers();
  if (conn_.keeper == this) conn_.keeper = nullptr;
}

Keeper::Target Keeper::target() const {
  Resolved at = resolve(path_);
  if (at.what == Resolved::none) return {Lead::none, path_.string()};
  if (at.what == Resolved::file && at.id == db_.id) return {Lead::ours, at.name};
  return {Lead::other, at.name};
}

void Keeper::note_side_files() {
  bool new_log = !wal_.known();
  for (auto [side, suffix] : {std::pair{&wal_, "-wal"}, std::pair{&shm_, "-shm"}}) {
    if (side->known()) continue;
    std::string name = file_ + suffix;
    platform::UniqueFd fd(::open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) *side = {identity_of(st), std::move(fd)};
  }
  if (new_log && wal_.known()) (void)hold();
}

void Keeper::written() {
  auto now = std::chrono::steady_clock::now();
  if (!first_unsaved_) first_unsaved_ = now;
  last_write_ = now;
}

std::optional<std::chrono::steady_clock::time_point> Keeper::checkpoint_due(std::chrono::milliseconds pause,
                                                                            std::chrono::milliseconds bound) const {
  if (!first_unsaved_) return std::nullopt;
  return std::min(last_write_ + pause, *first_unsaved_ + bound);
}

void Keeper::drop_writers() {
  std::lock_guard lock(writers_->mutex);
  writers_->writer.reset();
  ++writers_->generation;
}

void Keeper::unlink_ours(const std::string& name, const Open& file) {
  if (file.known() && seen_at(name, file.id) == Seen::ours) ::unlink(name.c_str());
}

bool Keeper::name_ours(Open& file, const std::string& name, const char* what, bool needed) {
  Seen seen = seen_at(name, file.id);
  if (seen == Seen::ours) return true;
  if (seen == Seen::other && !move_aside(name, std::string("it is not the ") + what + " of the open database")) {
    log_failure("Could not move " + name + " aside");
    return false;
  }
  if (!file.known()) return true;
  int err = link_open(file.fd.get(), name);
  if (err == 0) {
    logging::info(kTarget, "The " + std::string(what) + " of the open database is at " + name + " again");
    return true;
  }
  if (err == ENOENT && !needed) {
    // The file has no name left; nothing needs it under one (SQLite makes the shared memory anew).
    file = {};
    return true;
  }
  log_failure("Could not name the " + std::string(what) + " of the open database " + name + ": " + errno_text(err));
  return false;
}

bool Keeper::hold() {
  bool held = true;
  for (auto [file, name] : {std::pair{&db_, held_name(path_)}, std::pair{&wal_, held_log_name(path_)}}) {
    if (!file->known()) continue;
    Identity there;
    if (!own_file(name, there)) {
      held = false;
      continue;
    }
    if (there == file->id) continue;
    // Ours from an earlier file, or made by nobody: replaced.
    if (there.known()) ::unlink(name.c_str());
    if (int err = link_open(file->fd.get(), name, file == &db_ ? file_ : file_ + "-wal")) {
      log_failure("Could not hold the open database under " + name + ": " + errno_text(err));
      held = false;
    }
  }
  return held;
}

void Keeper::save_beside() {
  if (!saved_.empty()) return;
  std::string name = free_name(path_.string() + ".saved-", {"-wal", "-shm"});
  if (int err = link_open(db_.fd.get(), name)) {
    log_failure("Could not save the open database beside " + path_.string() + ": " + errno_text(err));
    return;
  }
  // The log and the shared memory with it, so that the pair opens as the open database reads.
  if (wal_.known())
    if (int err = link_open(wal_.fd.get(), name + "-wal"); err && err != ENOENT)
      logging::error(kTarget, "Could not save the write-ahead log beside " + name + ": " + errno_text(err));
  if (shm_.known()) (void)link_open(shm_.fd.get(), name + "-shm");
  sync_folder(name);
  saved_ = name;
  crash_point("saved");
  logging::error(kTarget, "The open database was saved to " + saved_);
}

std::optional<std::string> Keeper::copy_back() {
  if (!conn_.db) return "the database is not open";
  const std::string target = path_.string();
  std::string copy_name = target + ".write-back.XXXXXX";
  platform::UniqueFd fd(::mkostemp(copy_name.data(), O_CLOEXEC));
  if (!fd) return "cannot create a file beside " + target + ": " + errno_text(errno);
  std::optional<std::string> failure;
  sqlite3* copy = nullptr;
  if (sqlite3_open_v2(copy_name.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    failure = copy ? sqlite3_errmsg(copy) : "out of memory";
  } else if (sqlite3_backup* backup = sqlite3_backup_init(copy, "main", conn_.db, "main"); !backup) {
    failure = sqlite3_errmsg(copy);
  } else {
    int stepped = sqlite3_backup_step(backup, -1);
    int finished = sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE || finished != SQLITE_OK) failure = sqlite3_errmsg(copy);
  }
  if (copy && sqlite3_close(copy) != SQLITE_OK && !failure) failure = "cannot close the copy";
  struct stat st {};
  if (!failure && (::fsync(fd.get()) != 0 || ::fstat(fd.get(), &st) != 0)) failure = "cannot flush the copy: " + errno_text(errno);
  if (!failure && ::renameat2(AT_FDCWD, copy_name.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
    failure = "cannot name the copy " + target + ": " + errno_text(errno);
  if (failure) {
    ::unlink(copy_name.c_str());
    ::unlink((copy_name + "-journal").c_str());
    return failure;
  }
  sync_folder(target);
  crash_point("copied back");
  return reopen(identity_of(st));
}

std::optional<std::string> Keeper::reopen(Identity expected) {
  drop_writers();
  keep_side_names(conn_.db);
  conn_.close();
  const std::string path = path_.string();
  // The file must be `expected` before SQLite opens the path and still after: a file renamed over
  // it in between is never adopted.
  auto at_path = [&] { return resolve(path_).id == expected; };
  if (!at_path()) return "the file at " + path + " changed before it was opened again";
  if (auto opened = conn_.connect(path); !opened) return "cannot open " + path + " again: " + opened.error().message;
  platform::UniqueFd handle(::open(conn_.filename().c_str(), O_PATH | O_CLOEXEC));
  struct stat st {};
  if (!handle || ::fstat(handle.get(), &st) != 0 || identity_of(st) != expected || !at_path()) {
    conn_.close();
    return "the file at " + path + " changed while it was opened again";
  }
  db_ = {expected, std::move(handle)};
  file_ = conn_.filename();
  wal_ = {};
  shm_ = {};
  if (auto configured = conn_.configure(); !configured) {
    conn_.close();
    return "cannot configure " + path + " again: " + configured.error().message;
  }
  (void)hold();
  return std::nullopt;
}

void Keeper::log_failure(const std::string& line) {
  if (!logged_.insert(line).second) return;
  logging::error(kTarget, line);
}

void Keeper::enter(State next) {
  if (next == State::kept && state_ != State::kept) {
    // The divergence ended with the open database at its path again: a copy saved in it is the
    // same file under another name.
    if (!saved_.empty()) {
      unlink_ours(saved_, db_);
      unlink_ours(saved_ + "-wal", wal_);
      unlink_ours(saved_ + "-shm", shm_);
      logging::info(kTarget, "The database is at " + path_.string() + " again; the name " + saved_ + " saved for it was removed");
    }
    saved_.clear();
    logged_.clear();
    logging::info(kTarget, "The database's files are kept at " + file_ + " again");
  }
  state_ = next;
}

Status Keeper::check() {
  if (closed_) return fail(ApiError::internal("the database is closed"));
  if (state_ == State::kept && conn_.db && watch_ && watch_->placed() && !watch_->pending()) return {};
  return keep();
}

Status Keeper::keep() {
  if (closed_) return fail(ApiError::internal("the database is closed"));
  if (watch_) watch_->take();
  if (!conn_.db) {
    // A copy back that could not open its copy again left the connection closed; the copy at the
    // path holds every record.
    Resolved at = resolve(path_);
    if (auto failure = at.what == Resolved::file ? reopen(at.id) : std::optional<std::string>("no file at the path")) {
      log_failure("Could not open the database " + path_.string() + " again: " + *failure);
      return fail(removed_error());
    }
  }
  note_side_files();
  // One line for what the routine found, the database first.
  bool said = false;
  for (int round = 0; round < 3; ++round) {
    Target at = target();
    if (at.lead == Lead::other) {
      if (state_ == State::taken && !saved_.empty()) return fail(replaced_error());
      log_failure("The database file " + path_.string() + " was replaced by another file; nothing more is written to it");
      drop_writers();
      enter(State::taken);
      save_beside();
      // Under the names beside the other file, the open database's log would be applied to it.
      for (const std::string& name : {at.name, file_}) {
        unlink_ours(name + "-wal", wal_);
        unlink_ours(name + "-shm", shm_);
      }
      if (!saved_.empty()) {
        unlink_ours(held_name(path_), db_);
        unlink_ours(held_log_name(path_), wal_);
      }
      return fail(replaced_error());
    }
    if (at.lead == Lead::none) {
      log_failure("The database file " + path_.string() + " was removed; writing the open database back to it");
      said = true;
      drop_writers();
      std::error_code ec;
      fs::create_directories(path_.parent_path(), ec);
      // The held names first, in the folder the path is in now: a crash once the path is linked
      // finds the log there to pair with it.
      if (!ec) (void)hold();
      int err = ec ? 0 : link_open(db_.fd.get(), path_.string());
      std::optional<std::string> failure;
      if (ec) {
        failure = "cannot create its folder: " + ec.message();
      } else if (err == 0) {
        sync_folder(path_.string());
        crash_point("put back");
        logging::info(kTarget, "The open database was written back to " + path_.string());
      } else if (err == ENOENT || err == EXDEV) {
        // No name left to link from, or the path is on another disk now: a copy.
        failure = copy_back();
      } else if (err != EEXIST) {
        failure = "cannot link it there: " + errno_text(err);
      }
      if (failure) {
        log_failure("Could not write the database back to " + path_.string() + ": " + *failure);
        enter(State::unwritten);
        save_beside();
        return fail(removed_error());
      }
      continue;
    }
    // The path leads to the open database: its log and shared memory beside the name the start
    // opens, and the held names, must be ours.
    bool same_name = at.name == file_;
    if (same_name && state_ == State::kept && seen_at(file_ + "-wal", wal_.id) == (wal_.known() ? Seen::ours : Seen::none) &&
        seen_at(file_ + "-shm", shm_.id) != Seen::other && seen_at(held_name(path_), db_.id) == Seen::ours &&
        (!wal_.known() || seen_at(held_log_name(path_), wal_.id) == Seen::ours))
      return {};
    drop_writers();
    if (!same_name) {
      log_failure("The database file " + path_.string() + " leads to the open database at " + at.name +
                  "; its write-ahead log goes beside it");
    } else if (!said) {
      Seen wal = seen_at(at.name + "-wal", wal_.id), shm = seen_at(at.name + "-shm", shm_.id);
      bool log_changed = wal != (wal_.known() ? Seen::ours : Seen::none);
      if (log_changed || shm == Seen::other) {
        Seen how = log_changed ? wal : shm;
        log_failure("The " + std::string(log_changed ? "write-ahead log " : "shared-memory file ") + at.name +
                    (log_changed ? "-wal" : "-shm") + (how == Seen::none ? " was removed" : " was replaced by another file") +
                    "; the open database's own takes the name again");
      }
    }
    bool named = name_ours(wal_, at.name + "-wal", "write-ahead log", true) &&
                 name_ours(shm_, at.name + "-shm", "shared-memory file", false);
    crash_point("log put back");
    if (!same_name && named) {
      unlink_ours(file_ + "-wal", wal_);
      unlink_ours(file_ + "-shm", shm_);
      file_ = at.name;
    }
    if (!named) {
      // The log has no name left (its held name removed too): its records go into the database and
      // SQLite starts a new one, unless a reader holds it (tried again later, never waited for).
      std::optional<std::string> failure = "its write-ahead log could not be named beside it";
      struct stat st {};
      if (wal_.known() && ::fstat(wal_.fd.get(), &st) == 0 && st.st_nlink == 0 && checkpoint()) failure = reopen(db_.id);
      if (failure) {
        log_failure("Could not keep the database at " + file_ + ": " + *failure);
        enter(State::unwritten);
        return fail(removed_error());
      }
    }
    // Without the held names a crash while the names change may lose records, but the names
    // that a start opens are right: writes go on.
    (void)hold();
    enter(State::kept);
    return {};
  }
  return fail(removed_error());
}

bool Keeper::checkpoint() {
  if (closed_ || !conn_.db) return false;
  std::unique_lock lock(writers_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  sqlite3_busy_timeout(conn_.db, 0);
  int rc = sqlite3_wal_checkpoint_v2(conn_.db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(conn_.db, kBusyTimeoutMs);
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return false;
  if (rc != SQLITE_OK) {
    log_failure("Could not checkpoint the database " + file_ + ": " + sqlite3_errmsg(conn_.db));
    return false;
  }
  first_unsaved_.reset();
  return true;
}

bool Keeper::keep_for_stop() {
  if (closed_) return true;
  (void)keep();
  if (state_ == State::kept) {
    if (!checkpoint() && first_unsaved_)
      logging::warn(kTarget, "The write-ahead log of " + file_ + " still holds records: keep " + file_ + " and " + file_ +
                                 "-wal together");
    return true;
  }
  if (!saved_.empty() || seen_at(held_name(path_), db_.id) == Seen::ours) return true;
  log_failure("The open database could be written neither back to " + path_.string() +
              " nor beside it: its records are lost at the stop");
  return false;
}

Status Keeper::close() {
  if (closed_) return {};
  auto kept = keep();
  closed_ = true;
  drop_writers();
  bool emptied = false;
  if (conn_.db) {
    keep_side_names(conn_.db);
    int rc = sqlite3_wal_checkpoint_v2(conn_.db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    emptied = rc == SQLITE_OK;
    if (!emptied) logging::error(kTarget, "Could not empty the write-ahead log of " + file_ + " into it: " + sqlite3_errmsg(conn_.db));
    conn_.close();
  }
  // Where a start finds the open database now: at the path, beside it, or held.
  bool at_path = state_ == State::kept;
  bool found = at_path || !saved_.empty() || seen_at(held_name(path_), db_.id) == Seen::ours;
  if (emptied) {
    for (const std::string& name : {file_, saved_}) {
      if (name.empty()) continue;
      unlink_ours(name + "-wal", wal_);
      unlink_ours(name + "-shm", shm_);
    }
    unlink_ours(held_log_name(path_), wal_);
    // The held name goes once another name that a start finds holds the database.
    if (at_path || !saved_.empty()) unlink_ours(held_name(path_), db_);
  } else if (found) {
    std::string where = at_path ? file_ : !saved_.empty() ? saved_ : held_name(path_);
    logging::error(kTarget, "The records of " + where + " are partly in its write-ahead log " + where +
                                "-wal: the files must stay together (with " + held_name(path_) + " and " +
                                held_log_name(path_) + ")");
  }
  if (found) return {};
  return kept ? fail(ApiError::internal("the database could not be closed")) : fail(std::move(kept.error()));
}

}  // namespace server
