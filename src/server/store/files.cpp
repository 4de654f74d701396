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

#include "server/core/fd.hpp"
#include "server/core/log.hpp"

namespace server {

namespace {

constexpr std::string_view kTarget = logging::target::server;

std::string errno_text(int err) { return std::strerror(err); }

Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

ApiError removed_error() {
  return ApiError{"The database file was removed and could not be written back; changes are not saved", 503};
}
ApiError replaced_error() { return ApiError{"The database file was replaced by another file; changes are not saved", 503}; }

// A name that nothing holds yet: `base` with the UTC time ("20261216T131500Z"), and a number
// after it when that is taken.
std::string free_name(const std::string& base) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string name = base + stamp;
  struct stat seen {};
  for (int n = 2; n < 1000 && ::lstat(name.c_str(), &seen) == 0; ++n) name = base + stamp + "-" + std::to_string(n);
  return name;
}

// The folder of `file` flushed, so that a rename in it survives a crash of the machine.
void sync_folder(const std::string& file) {
  std::string folder = std::filesystem::path(file).parent_path().string();
  if (platform::UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
    ::fsync(dir.get());
}

// Makes the last close of `db` leave its side files under their names: what the names lead to
// may no longer be its own.
void keep_side_names(sqlite3* db) {
  if (!db) return;
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
}

// A test running the program in test mode names a step of the routine in CORVELANE_TEST_CRASH; the
// program kills itself there, as a crash at that very point would end it.
void crash_point(std::string_view step) {
  const char* fake = std::getenv("CORVELANE_FAKE_ENGINE");
  const char* at = std::getenv("CORVELANE_TEST_CRASH");
  if (fake && std::string_view(fake) == "1" && at && step == at) ::kill(::getpid(), SIGKILL);
}

}  // namespace

Result<std::unique_ptr<Keeper>> Keeper::attach(Db::Conn& conn, Identity before) {
  std::unique_ptr<Keeper> keeper(new Keeper(conn));
  keeper->file_ = conn.filename();
  // O_PATH: closing it never lets go of a lock that SQLite holds on the file.
  platform::UniqueFd handle(::open(keeper->file_.c_str(), O_PATH | O_CLOEXEC));
  struct stat st {};
  if (!handle || ::fstat(handle.get(), &st) != 0)
    return fail(ApiError::failure("cannot look at " + keeper->file_ + ": " + errno_text(errno)));
  if (before.known() && identity_of(st) != before)
    return fail(ApiError::failure("the database file " + keeper->file_ + " was replaced while it was opened"));
  keeper->handle_ = std::move(handle);
  keeper->db_ = identity_of(st);
  std::filesystem::path folder = std::filesystem::path(keeper->file_).parent_path();
  if (auto watch = platform::NameWatch::open(folder.empty() ? "." : folder)) keeper->watch_.emplace(std::move(*watch));
  else logging::warn(kTarget, "Database folder watch unavailable: " + watch.error() + "; the files are looked at before every write");
  conn.keeper = keeper.get();
  return keeper;
}

Keeper::~Keeper() {
  // The store's own connection closes last, so that its close finds the side files its own.
  drop_writers();
  if (conn_.keeper == this) conn_.keeper = nullptr;
}

Keeper::Lead Keeper::lead_of(const std::string& name, Identity ours, bool follow) const {
  struct stat seen {};
  if (::lstat(name.c_str(), &seen) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return Lead::none;
    // A name that cannot be looked up (a folder closed to this process) changed nothing that can
    // be seen: ours while the open file still has a name somewhere.
    struct stat own {};
    bool named = handle_ && ::fstat(handle_.get(), &own) == 0 && own.st_nlink > 0;
    return follow && named ? Lead::ours : Lead::other;
  }
  // A link counts as ours only where it leads to the open file itself (a dangling link, a loop
  // or a link elsewhere is another file at the name).
  if (follow && S_ISLNK(seen.st_mode) && ::stat(name.c_str(), &seen) != 0) return Lead::other;
  if (ours.known() && identity_of(seen) == ours) return Lead::ours;
  return Lead::other;
}

Keeper::Lead Keeper::path_lead() const {
  Lead lead = lead_of(file_, db_, true);
  if (lead != Lead::ours) return lead;
  // The name still leads to the file, but the file may have lost it and got it back as another
  // link (a copy made with `ln` and moved over): the link count of the open file tells nothing
  // then, the identity does. A file without any link is gone whatever its name shows.
  struct stat own {};
  if (handle_ && ::fstat(handle_.get(), &own) == 0 && own.st_nlink == 0) return Lead::none;
  return Lead::ours;
}

void Keeper::note_side_files() {
  if (detached_) return;
  for (Side* side : {&wal_, &shm_}) {
    struct stat seen {};
    if (!side->seen.known() && ::lstat((file_ + side->suffix).c_str(), &seen) == 0 && S_ISREG(seen.st_mode))
      side->seen = identity_of(seen);
  }
}

void Keeper::drop_writers() {
  std::lock_guard lock(writers_->mutex);
  writers_->writer.reset();
  ++writers_->generation;
}

bool Keeper::move_aside(Side& side) {
  std::string name = file_ + side.suffix;
  std::string aside = free_name(name + ".aside-");
  if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == ENOENT) return true;
    log_failure("Could not move " + name + " aside: " + errno_text(err));
    return false;
  }
  logging::error(kTarget, "Moved " + name + " aside to " + aside + ": it is not the " + side.what +
                              " of the open database");
  return true;
}

void Keeper::clear_own_sides() {
  for (Side* side : {&wal_, &shm_}) {
    std::string name = file_ + side->suffix;
    if (side->seen.known() && lead_of(name, side->seen, false) == Lead::ours) ::unlink(name.c_str());
    side->seen = {};
  }
  detached_ = true;
  keep_side_names(conn_.db);
}

std::optional<std::string> Keeper::copy_to(const std::string& target, bool replace) {
  if (!conn_.db) return "the database is not open";
  std::filesystem::path parent = std::filesystem::path(target).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return "cannot create " + parent.string() + ": " + ec.message();
  }
  // The copy is private from its creation and whole before it takes its name.
  std::string copy_name = target + ".XXXXXX";
  int fd = ::mkostemp(copy_name.data(), O_CLOEXEC);
  if (fd < 0) return "cannot create a file beside " + target + ": " + errno_text(errno);
  ::close(fd);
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
  if (!failure) {
    int renamed = replace ? ::rename(copy_name.c_str(), target.c_str())
                          : ::renameat2(AT_FDCWD, copy_name.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (renamed != 0) failure = "cannot name the copy " + target + ": " + errno_text(errno);
  }
  if (failure) {
    ::unlink(copy_name.c_str());
    ::unlink((copy_name + "-journal").c_str());
    return failure;
  }
  sync_folder(target);
  return std::nullopt;
}

void Keeper::save_beside() {
  if (!saved_.empty()) return;
  std::string name = free_name(file_ + ".saved-");
  if (auto failure = copy_to(name, false)) {
    log_failure("Could not save the open database beside " + file_ + ": " + *failure);
    return;
  }
  saved_ = name;
  logging::error(kTarget, "The open database was saved to " + saved_);
}

std::optional<std::string> Keeper::save_again() {
  saved_.clear();
  save_beside();
  if (saved_.empty()) return "the open database could not be saved beside " + file_;
  return std::nullopt;
}

std::optional<std::string> Keeper::write_back() {
  std::string staged = file_ + ".write-back";
  if (auto failure = copy_to(staged, true)) return failure;
  crash_point("write-back copied");
  // Nothing under the side names may meet the copy once it holds the path.
  clear_own_sides();
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, file_.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    ::unlink(staged.c_str());
    return "cannot name the copy " + file_ + ": " + errno_text(err);
  }
  sync_folder(file_);
  crash_point("write-back renamed");
  return reopen();
}

std::optional<std::string> Keeper::reopen() {
  drop_writers();
  keep_side_names(conn_.db);
  conn_.close();
  wal_.seen = shm_.seen = {};
  detached_ = false;
  struct stat before {};
  if (::stat(file_.c_str(), &before) != 0) return "cannot open " + file_ + " again: " + errno_text(errno);
  if (auto opened = conn_.connect(file_); !opened) return "cannot open " + file_ + " again";
  platform::UniqueFd handle(::open(file_.c_str(), O_PATH | O_CLOEXEC));
  struct stat st {};
  if (!handle || ::fstat(handle.get(), &st) != 0 || identity_of(st) != identity_of(before)) {
    conn_.close();
    return "the file at " + file_ + " changed while it was opened again";
  }
  handle_ = std::move(handle);
  db_ = identity_of(st);
  if (auto configured = conn_.configure(); !configured) {
    conn_.close();
    return "cannot configure " + file_ + " again";
  }
  return std::nullopt;
}

void Keeper::log_failure(const std::string& line) {
  if (!logged_.insert(line).second) return;
  logging::error(kTarget, line);
}

void Keeper::enter(State next) {
  if (next == State::kept) {
    saved_.clear();
    logged_.clear();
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
    // A write-back that could not open its copy again left the connection closed; the copy
    // holds every record.
    if (auto failure = reopen()) {
      log_failure("Could not open the database " + file_ + " again: " + *failure);
      return fail(removed_error());
    }
    enter(State::kept);
  }
  if (!wal_.seen.known() || !shm_.seen.known()) note_side_files();
  Lead path = path_lead();
  Lead wal = lead_of(file_ + wal_.suffix, wal_.seen, false);
  Lead shm = lead_of(file_ + shm_.suffix, shm_.seen, false);
  auto side_kept = [](Lead lead, const Side& side) {
    return lead == Lead::ours || (lead == Lead::none && !side.seen.known());
  };
  if (path == Lead::ours && !detached_ && side_kept(wal, wal_) && side_kept(shm, shm_)) {
    enter(State::kept);
    return {};
  }
  // Another file holds the path, and nothing changed since it was handled.
  if (path == Lead::other && state_ == State::taken && !saved_.empty() && wal != Lead::ours && shm != Lead::ours)
    return fail(replaced_error());

  if (path == Lead::none) {
    log_failure("The database file " + file_ + " was removed; writing the open database back to it");
  } else if (path == Lead::other) {
    log_failure("The database file " + file_ + " was replaced by another file; nothing more is written to it");
  } else if (detached_) {
    log_failure("The database file " + file_ + " leads to the open database again; opening it there again");
  } else {
    bool log_changed = !side_kept(wal, wal_);
    const Side& side = log_changed ? wal_ : shm_;
    std::string how = (log_changed ? wal : shm) == Lead::none ? " was removed" : " was replaced by another file";
    log_failure("The " + std::string(side.what) + " " + file_ + side.suffix + how +
                "; writing the open database into " + file_ + " and opening it again");
  }

  drop_writers();
  // What lies under a side name and is not ours would be applied to the database at the path.
  bool cleared = true;
  if (path != Lead::other) {
    if (wal == Lead::other) cleared = move_aside(wal_) && cleared;
    if (shm == Lead::other) cleared = move_aside(shm_) && cleared;
  }
  // The log's records into the connection's own file, and the log emptied: what stays of it under
  // its name can change nothing.
  bool emptied = sqlite3_wal_checkpoint_v2(conn_.db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
  if (!emptied) log_failure("Could not checkpoint the open database: " + std::string(sqlite3_errmsg(conn_.db)));
  crash_point("checkpointed");

  if (path == Lead::other) {
    enter(State::taken);
    save_beside();
    clear_own_sides();
    return fail(replaced_error());
  }
  std::optional<std::string> failure;
  if (!cleared) failure = "something under the side names could not be moved aside";
  else if (path == Lead::ours && !emptied) failure = "its write-ahead log could not be emptied into it";
  else if (path == Lead::ours) {
    clear_own_sides();
    failure = reopen();
  } else {
    failure = write_back();
  }
  if (failure) {
    log_failure("Could not write the database back to " + file_ + ": " + *failure);
    enter(State::unwritten);
    // While it cannot be put back, a copy beside the path keeps the records should the program
    // end first.
    save_beside();
    return fail(removed_error());
  }
  logging::info(kTarget, "The database was written back to " + file_);
  enter(State::kept);
  return {};
}

bool Keeper::checkpoint() {
  if (closed_ || !conn_.db) return false;
  std::unique_lock lock(writers_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  sqlite3_busy_timeout(conn_.db, 0);
  int rc = sqlite3_wal_checkpoint_v2(conn_.db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(conn_.db, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return false;
  dirty_ = false;
  return true;
}

bool Keeper::settle() {
  if (closed_) return true;
  (void)keep();
  if (state_ == State::kept) {
    (void)checkpoint();
    return true;
  }
  if (!saved_.empty()) return true;
  log_failure("The open database could be written neither back to " + file_ +
              " nor beside it: its records are lost at the stop");
  return false;
}

Status Keeper::close() {
  if (closed_) return {};
  auto kept = keep();
  closed_ = true;
  drop_writers();
  if (conn_.db && state_ == State::kept)
    sqlite3_wal_checkpoint_v2(conn_.db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  else
    keep_side_names(conn_.db);
  // The last connection of the file: SQLite checkpoints once more and removes its side files,
  // which are ours while the state is kept.
  conn_.close();
  if (state_ == State::kept || !saved_.empty()) return {};
  return kept ? fail(ApiError::internal("the database could not be closed")) : fail(std::move(kept.error()));
}

std::optional<std::string> Keeper::keep_refused(const std::string& lines) {
  std::string name = refused_name(file_);
  // An earlier stop's writes that no start stored yet come first.
  std::string all;
  if (platform::UniqueFd old(::open(name.c_str(), O_RDONLY | O_CLOEXEC)); old) {
    if (int err = read_into(old.get(), all)) return "cannot read " + name + ": " + errno_text(err);
  } else if (errno != ENOENT) {
    return "cannot read " + name + ": " + errno_text(errno);
  }
  all += lines;
  if (int err = platform::replace_file(name, all, 0600, true)) return "cannot write " + name + ": " + errno_text(err);
  return std::nullopt;
}

void Keeper::recover(const std::string& file) {
  // A copy is made under "{name}.XXXXXX" (six characters) and renamed once whole.
  std::filesystem::path folder = std::filesystem::path(file).parent_path();
  std::string base = std::filesystem::path(file).filename().string();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with("-journal")) name.resize(name.size() - 8);
    std::size_t dot = name.rfind('.');
    bool unfinished = dot != std::string::npos && name.size() - dot == 7 &&
                      (name.starts_with(base + ".write-back.") || name.starts_with(base + ".saved-") ||
                       name.starts_with(base + ".pending."));
    if (unfinished) ::unlink(it->path().c_str());
  }
  std::string staged = file + ".write-back";
  struct stat seen {};
  if (::lstat(staged.c_str(), &seen) != 0) return;
  if (::lstat(file.c_str(), &seen) == 0) {
    std::string saved = free_name(file + ".saved-");
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, saved.c_str(), RENAME_NOREPLACE) == 0)
      logging::error(kTarget, "An interrupted write-back of " + file + " left a copy; another file holds the path, so the copy was saved to " + saved);
    return;
  }
  // The copy was made from the open database: nothing under the side names belongs to it. An
  // empty log and the shared memory carry no record; anything else moves aside.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string name = file + suffix;
    if (::lstat(name.c_str(), &seen) != 0) continue;
    if (S_ISREG(seen.st_mode) && (seen.st_size == 0 || std::string_view(suffix) == "-shm")) {
      ::unlink(name.c_str());
      continue;
    }
    std::string aside = free_name(name + ".aside-");
    if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
      logging::error(kTarget, "Moved " + name + " aside to " + aside + ": it is not the database's own");
  }
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0) {
    sync_folder(file);
    logging::error(kTarget, "Finished the interrupted write-back of the database to " + file);
  }
}

}  // namespace server
