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
#include "server/core/record.hpp"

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
  // In test mode CORVELANE_TEST_NO_LINKS=1 refuses every link, as a disk without hard links does
  // (FAT, exFAT, many network and FUSE file systems).
  static const bool refused = [] {
    const char* fake = std::getenv("CORVELANE_FAKE_ENGINE");
    const char* none = std::getenv("CORVELANE_TEST_NO_LINKS");
    return fake && std::string_view(fake) == "1" && none && std::string_view(none) == "1";
  }();
  if (refused) return EPERM;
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

// Whether a failed link of the open database to its path is answered by a copy: the file has no
// name left to link from (ENOENT), the path is on another disk (EXDEV), or the disk makes no hard
// links (EPERM, EOPNOTSUPP) or no more of them (EMLINK).
bool link_refused(int err) {
  return err == ENOENT || err == EXDEV || err == EPERM || err == EOPNOTSUPP || err == EMLINK;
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

// ---- Who else has the database open ----

// SQLite's locks on a database file (its unix layer): the pending byte, the reserved byte after
// it and the shared range after that. A connection in WAL mode holds a shared lock for as long as
// it is open; only the connection that takes them all at its close is the last one, and only the
// last one removes the write-ahead log and the shared memory.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kLockSpan = 2 + 510;

enum class Sharing { sole, shared, unknown };

// Whether another connection, of any process, has the database file `name` open, told as SQLite
// tells it: by taking every lock of the file. While `hold` keeps the descriptor that took them, no
// connection opens the file (its shared lock waits). Only while no connection of this process has
// the file open: closing a descriptor of a file lets go of every lock this process holds on it,
// SQLite's among them.
Sharing sharing(const std::string& name, platform::UniqueFd& hold) {
  platform::UniqueFd fd(::open(name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Sharing::unknown;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kPendingByte;
  lock.l_len = kLockSpan;
  if (::fcntl(fd.get(), F_SETLK, &lock) != 0)
    return errno == EACCES || errno == EAGAIN ? Sharing::shared : Sharing::unknown;
  hold = std::move(fd);
  return Sharing::sole;
}

// ---- What a database file is ----

// What pairs a log with a database file beyond its identity: its size, the last change of its
// content and a hash of its first page. A checkpoint changes them, and so does anything else that
// writes the file (`cp`, `rsync --inplace`, a restore through SQLite). The change time (which no
// program can set back, and which a file's names change too) says when it changed last.
struct Print {
  Identity id;
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // ns
  std::int64_t ctime = 0;  // ns
  std::uint64_t page = 0;  // FNV-1a of the first page, or of the whole file when it is shorter
};

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = 14695981039346656037ull) {
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// A page's size as a header gives it (big-endian at `at`; 1 stands for 65536), or 0 when it is
// none that SQLite writes.
std::size_t page_size_at(const unsigned char* header, int width) {
  std::size_t size = 0;
  for (int i = 0; i < width; ++i) size = size << 8 | header[i];
  if (size == 1) size = 65536;
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return 0;
  return size;
}

// The print of the database file open as `fd` (readable), or none when it cannot be read.
std::optional<Print> print_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  Print print{identity_of(st), static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim), 0};
  unsigned char header[100] = {};
  ssize_t got = ::pread(fd, header, sizeof header, 0);
  if (got < 0) return std::nullopt;
  std::size_t page = got == sizeof header ? page_size_at(header + 16, 2) : 0;
  std::string first(page ? page : 4096, '\0');
  ssize_t read = ::pread(fd, first.data(), first.size(), 0);
  if (read < 0) return std::nullopt;
  first.resize(static_cast<std::size_t>(read));
  print.page = fnv1a(first);
  return print;
}

std::optional<Print> print_at(const std::string& name) {
  platform::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return print_of(fd.get());
}

// Whether the content of a file printed `was` is unchanged in `now` (identity aside). A file
// system that keeps coarser times than the kernel's (FAT's two seconds) gives the time back cut
// down once it reads the file from the disk again.
bool same_content(const Print& was, const Print& now) {
  if (was.size != now.size || was.page != now.page) return false;
  if (was.mtime == now.mtime) return true;
  return now.mtime % 1'000'000'000 == 0 && was.mtime >= now.mtime && was.mtime - now.mtime < 2'000'000'000;
}

// The hashes of the first page's images in the write-ahead log `name` (its frames for page 1).
std::set<std::uint64_t> first_page_images(const std::string& name) {
  std::set<std::uint64_t> out;
  platform::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  unsigned char header[32] = {};
  if (!fd || ::pread(fd.get(), header, sizeof header, 0) != sizeof header) return out;
  std::size_t page = page_size_at(header + 8, 4);
  if (page == 0) return out;
  std::string frame(24 + page, '\0');
  for (off_t at = 32;; at += static_cast<off_t>(frame.size())) {
    if (::pread(fd.get(), frame.data(), frame.size(), at) != static_cast<ssize_t>(frame.size())) break;
    auto* head = reinterpret_cast<const unsigned char*>(frame.data());
    std::uint32_t number = std::uint32_t(head[0]) << 24 | std::uint32_t(head[1]) << 16 | std::uint32_t(head[2]) << 8 | head[3];
    if (number == 1) out.insert(fnv1a(std::string_view(frame).substr(24)));
  }
  return out;
}

// ---- The seal ----

// "{path}.seal": what the database file was when the server last changed it, readable by a start
// before SQLite opens anything. With `checkpoint`, a checkpoint was about to change the file from
// that print (one that ended wrote the seal again), so a file that a crash left part-written by it
// is told apart from one that somebody else changed.
struct Seal {
  Print print;
  bool checkpoint = false;
};

std::string seal_name(const fs::path& path) { return path.string() + ".seal"; }

std::string seal_text(const Seal& seal) {
  const Print& p = seal.print;
  nlohmann::json value{{"checkpoint", seal.checkpoint},
                       {"device", static_cast<std::uint64_t>(p.id.device)},
                       {"inode", static_cast<std::uint64_t>(p.id.inode)},
                       {"size", p.size},
                       {"mtime", p.mtime},
                       {"ctime", p.ctime},
                       {"page", p.page}};
  return compact(value) + "\n";
}

// The seal at `name`: a regular file of the store's, read without following a link or waiting;
// none when there is none or it does not read as one.
std::optional<Seal> read_seal(const std::string& name) {
  platform::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (::pread(fd.get(), text.data(), text.size(), 0) != st.st_size) return std::nullopt;
  try {
    auto v = nlohmann::json::parse(text);
    Seal seal;
    seal.checkpoint = v.at("checkpoint").get<bool>();
    seal.print.id = {static_cast<dev_t>(v.at("device").get<std::uint64_t>()), static_cast<ino_t>(v.at("inode").get<std::uint64_t>())};
    seal.print.size = v.at("size").get<std::int64_t>();
    seal.print.mtime = v.at("mtime").get<std::int64_t>();
    seal.print.ctime = v.at("ctime").get<std::int64_t>();
    seal.print.page = v.at("page").get<std::uint64_t>();
    return seal;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether the database file printed `now` is the one that the last run left under `seal`, so that
// the last run's write-ahead log `log` belongs to it: its content unchanged; or changed part-way
// by a checkpoint that a crash cut short (its first page as before, or as one of the log's images
// of it: a checkpoint writes the pages in order); or changed while the log was still written
// (another program's checkpoint while the last run wrote). A file changed after the log was last
// written, by anything but the last run's checkpoint (a backup copied into it, `rsync --inplace`,
// a restore through SQLite), is not.
bool left_as_sealed(const Seal& seal, const Print& now, const std::string& log) {
  if (same_content(seal.print, now)) return true;
  if (seal.checkpoint && (now.page == seal.print.page || first_page_images(log).contains(now.page))) return true;
  struct stat st {};
  return ::stat(log.c_str(), &st) == 0 && now.ctime <= nanoseconds(st.st_ctim);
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
                         name.starts_with(file + ".pending.") || name.starts_with(file + ".seal."));
      if (unfinished) ::unlink(it->path().c_str());
    }
  }

  Identity held, held_log, staged, sealed;
  if (!own_file(held_name(path), held) || !own_file(held_log_name(path), held_log) ||
      !own_file(base + ".write-back", staged) || !own_file(seal_name(path), sealed))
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
  // A database that another program has open is used with the log and shared memory it uses now:
  // they are SQLite's to keep, and nothing here moves, removes or applies one. While `sole` holds
  // the file's locks, no other program opens it.
  platform::UniqueFd sole;
  bool live = at.what == Resolved::file && sharing(at.name, sole) == Sharing::shared;
  if (live)
    logging::info(kTarget, "Another program has the database " + at.name + " open: its write-ahead log and shared memory are left to it");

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
      if (!live && held_log.known() && at.what == Resolved::file && seen_at(at.name + "-wal", held_log) == Seen::ours)
        ::unlink((at.name + "-wal").c_str());
      unlink_ours(held_log_name(path), Open{held_log, {}});
      unlink_ours(held_name(path), Open{held, {}});
      sync_folder(base);
      if (again)
        logging::error(kTarget, "The database of the last run was not at " + base + ", which another file holds; it was saved to " + saved);
      held = held_log = {};
    }
  }

  if (at.what != Resolved::file) {
    // A log whose database is gone (removed on a disk that holds no names for it, and the program
    // ended before it was copied back) is applied to no new file.
    std::string orphan = base + "-wal";
    struct stat st {};
    if (at.what == Resolved::none && ::lstat(orphan.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0) &&
        !move_aside(orphan, "the database it belongs to is gone"))
      return failed("move " + orphan + " aside", errno);
    return {};
  }
  std::string log = at.name + "-wal";
  Seen log_seen = seen_at(log, held_log);
  if (live) {
    // The live log is the one the database is read with. A held log that is not it cannot be
    // applied now without taking it from the program that uses it: it is kept beside the path.
    if (held.known() && held_log.known() && log_seen != Seen::ours) {
      std::string saved = free_name(base + ".saved-", {"-wal"}) + "-wal";
      if (::renameat2(AT_FDCWD, held_log_name(path).c_str(), AT_FDCWD, saved.c_str(), RENAME_NOREPLACE) != 0)
        return failed("save " + held_log_name(path), errno);
      logging::error(kTarget, "Another program has " + at.name + " open with a log of its own; the log that the last run held was saved to " + saved);
    }
    return {};
  }

  // Whether the last run's log belongs to the database at the path: by the held names when the
  // held database is there, and by the seal, which tells whether the file is still as the last
  // run left it (a backup copied into the same file is not).
  std::optional<Seal> seal = read_seal(seal_name(path));
  std::string candidate = held_log.known() ? held_log_name(path) : log;
  bool changed = false;
  if (seal && (!held.known() || seal->print.id == held)) {
    // Read through the descriptor that holds the locks: closing another one would let them go.
    if (auto now = sole ? print_of(sole.get()) : print_at(at.name)) changed = !left_as_sealed(*seal, *now, candidate);
  }
  if (changed) {
    // Opened as it is: the last run's log is kept beside the path, never applied to it.
    struct stat st {};
    bool has_log = held_log.known() || (::lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0);
    if (has_log) {
      std::string saved = free_name(base + ".saved-", {"-wal"}) + "-wal";
      if (held_log.known()) {
        if (::renameat2(AT_FDCWD, held_log_name(path).c_str(), AT_FDCWD, saved.c_str(), RENAME_NOREPLACE) != 0)
          return failed("save " + held_log_name(path), errno);
        if (log_seen == Seen::ours) ::unlink(log.c_str());
      } else if (::renameat2(AT_FDCWD, log.c_str(), AT_FDCWD, saved.c_str(), RENAME_NOREPLACE) != 0) {
        return failed("save " + log, errno);
      }
      sync_folder(base);
      logging::error(kTarget, "The database " + at.name + " was changed since the last run wrote it (a backup restored into it?): it is opened as it is, and the last run's write-ahead log was saved to " + saved + " without being applied");
    }
    held_log = {};
    log_seen = seen_at(log, held_log);
  } else if (held.known() && held_log.known() && log_seen != Seen::ours) {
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
  if (auto opened = keeper->open_read(); !opened) return fail(std::move(opened.error()));
  fs::path folder = path.parent_path();
  if (auto watch = platform::NameWatch::open(folder.empty() ? "." : folder)) keeper->watch_.emplace(std::move(*watch));
  else logging::warn(kTarget, "Database folder watch unavailable: " + watch.error() + "; the files are looked at before every write");
  if (!keeper->hold())
    logging::error(kTarget, "The database " + keeper->file_ + " could not be held under " + held_name(path) +
                                ": a crash while its names are changed may lose records");
  conn.keeper = keeper.get();
  conn.log_frames = &keeper->writers_->log_frames;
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
  if (shm_.known()) {
    struct stat st {};
    if (shm_lock_ && ::fstat(shm_lock_.get(), &st) == 0 && identity_of(st) == shm_.id) return;
    // Never closed while a connection may use the file (see `retired_`).
    if (shm_lock_) retired_.push_back(std::move(shm_lock_));
    platform::UniqueFd fd(::open(("/proc/self/fd/" + std::to_string(shm_.fd.get())).c_str(), O_RDWR | O_CLOEXEC));
    if (fd && ::fstat(fd.get(), &st) == 0 && identity_of(st) == shm_.id) shm_lock_ = std::move(fd);
    else if (fd) retired_.push_back(std::move(fd));
  }
}

bool Keeper::written_elsewhere() const {
  if (!shm_lock_) return true;
  // SQLite's write lock of a database in WAL mode: the first lock byte of the shared memory.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 120;
  lock.l_len = 1;
  if (::fcntl(shm_lock_.get(), F_GETLK, &lock) != 0) return true;
  return lock.l_type != F_UNLCK;
}

void Keeper::written() {
  auto now = std::chrono::steady_clock::now();
  if (!first_unsaved_) first_unsaved_ = now;
  last_write_ = now;
}

std::optional<std::chrono::steady_clock::time_point> Keeper::checkpoint_due(std::chrono::milliseconds pause,
                                                                            std::chrono::milliseconds bound) const {
  if (!first_unsaved_) return std::nullopt;
  if (log_full()) return *first_unsaved_;
  return std::min(last_write_ + pause, *first_unsaved_ + bound);
}

void Keeper::drop_writers() {
  std::lock_guard lock(writers_->mutex);
  writers_->writer.reset();
  ++writers_->generation;
  // A probe that waits for another program's lock is let go by its next use instead.
  if (std::unique_lock probe(writers_->probe_mutex, std::try_to_lock); probe) writers_->probe.reset();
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
    // A disk without hard links, or a file without a name left: a copy holds the same records.
    Identity made;
    std::optional<std::string> failure = errno_text(err);
    if (link_refused(err)) failure = copy_to(name, made);
    if (failure) {
      log_failure("Could not save the open database beside " + path_.string() + ": " + *failure);
      return;
    }
    saved_ = name;
    crash_point("saved");
    logging::error(kTarget, "The open database was saved to " + saved_ + " (a copy: the disk made no link to it)");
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

std::optional<std::string> Keeper::copy_to(const std::string& target, Identity& made) {
  if (!conn_.db) return "the database is not open";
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
  made = identity_of(st);
  return std::nullopt;
}

std::optional<std::string> Keeper::copy_back() {
  Identity made;
  if (auto failure = copy_to(path_.string(), made)) return failure;
  crash_point("copied back");
  return reopen(made);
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
  shm_lock_.reset();
  retired_.clear();
  if (auto opened = open_read(); !opened) {
    conn_.close();
    return opened.error().message;
  }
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
    if (!saved_.empty() && seen_at(saved_, db_.id) == Seen::ours) {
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
      } else if (link_refused(err)) {
        // No name left to link from, the path on another disk now, or a disk without hard links:
        // a copy.
        failure = copy_back();
        if (!failure) logging::info(kTarget, "The open database was copied back to " + path_.string());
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
        seen_at(file_ + "-shm", shm_.id) == (shm_.known() ? Seen::ours : Seen::none) &&
        seen_at(held_name(path_), db_.id) == Seen::ours &&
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
  // A log that grew full while writes go on is taken in as SQLite's own automatic checkpoint
  // takes it (the next write starts it again from its beginning); one at rest is emptied.
  return sealed_checkpoint(0, log_full() ? SQLITE_CHECKPOINT_PASSIVE : SQLITE_CHECKPOINT_TRUNCATE);
}

bool Keeper::sealed_checkpoint(int busy_ms, int mode) {
  // Flushed before the file changes: a crash part-way leaves a seal that says so.
  if (!seal(true, true)) return false;
  sqlite3_busy_timeout(conn_.db, busy_ms);
  int frames = 0, taken = 0;
  int rc = sqlite3_wal_checkpoint_v2(conn_.db, "main", mode, &frames, &taken);
  sqlite3_busy_timeout(conn_.db, conn_.busy_ms);
  // A reader kept part of the log from the file.
  if (rc == SQLITE_OK && taken < frames) rc = SQLITE_BUSY;
  // Whatever became of it, the file is now as the seal says: a checkpoint that a reader stopped
  // part-way moved some of the log into the file. Not flushed: lost in a crash of the machine,
  // it leaves the seal written before, by which the file counts as the checkpoint's.
  (void)seal(false, false);
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return false;
  if (rc != SQLITE_OK) {
    log_failure("Could not checkpoint the database " + file_ + ": " + sqlite3_errmsg(conn_.db));
    return false;
  }
  writers_->log_frames.store(0, std::memory_order_relaxed);
  // The log is in the file; emptying it still waits for writes to pause, or for the bound.
  if (mode == SQLITE_CHECKPOINT_PASSIVE) first_unsaved_ = std::chrono::steady_clock::now();
  else first_unsaved_.reset();
  return true;
}

Status Keeper::open_read() {
  // Kept open for as long as a connection of this process has the file open: closing a descriptor
  // of it would let go of SQLite's locks.
  platform::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || identity_of(st) != db_.id)
    return fail(ApiError::failure("cannot read " + file_ + ": " + (fd ? std::string("it is another file now") : errno_text(errno))));
  read_ = std::move(fd);
  return {};
}

bool Keeper::seal(bool checkpoint, bool flush) {
  std::string name = seal_name(path_);
  if (read_) {
    if (auto print = print_of(read_.get())) {
      int err = platform::replace_file(name, seal_text({*print, checkpoint}), 0600, flush);
      if (err == 0) return true;
      log_failure("Could not write " + name + ": " + errno_text(err));
    }
  }
  // No seal is better than one that no longer says what the file is: a start then pairs the log
  // by the held names alone.
  if (::unlink(name.c_str()) == 0 || errno == ENOENT) return true;
  log_failure("Could not remove " + name + ": " + errno_text(errno));
  return false;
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
    emptied = sealed_checkpoint(conn_.busy_ms, SQLITE_CHECKPOINT_TRUNCATE);
    if (!emptied) logging::error(kTarget, "Could not empty the write-ahead log of " + file_ + " into it: " + sqlite3_errmsg(conn_.db));
    conn_.close();
  }
  // Only the last connection to a database removes its log and shared memory: another program
  // that has it open goes on using them, and what it commits there is read by the next start.
  // While `sole` holds the file's locks, nobody opens it.
  platform::UniqueFd sole;
  bool alone = db_.known() && sharing("/proc/self/fd/" + std::to_string(db_.fd.get()), sole) == Sharing::sole;
  read_.reset();
  shm_lock_.reset();
  retired_.clear();
  // Where a start finds the open database now: at the path, beside it, or held.
  bool at_path = state_ == State::kept;
  bool found = at_path || !saved_.empty() || seen_at(held_name(path_), db_.id) == Seen::ours;
  if (emptied) {
    if (alone) {
      for (const std::string& name : {file_, saved_}) {
        if (name.empty()) continue;
        unlink_ours(name + "-wal", wal_);
        unlink_ours(name + "-shm", shm_);
      }
    } else {
      logging::info(kTarget, "Another program has the database " + file_ + " open: its write-ahead log and shared memory stay for it");
    }
    unlink_ours(held_log_name(path_), wal_);
    // The held name goes once another name that a start finds holds the database.
    if (at_path || !saved_.empty()) {
      unlink_ours(held_name(path_), db_);
      ::unlink(seal_name(path_).c_str());
    }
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
