#include "server/store/sqlite.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/fd.hpp"
#include "server/core/log.hpp"

namespace server {

using nlohmann::json;

namespace {

constexpr std::string_view kTarget = logging::target::server;
constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kConnectionBatch = "PRAGMA foreign_keys=ON;PRAGMA journal_mode=WAL;";

ApiError removed_error() {
  return ApiError{"The database file was removed and could not be written back; changes are not saved", 503};
}
ApiError replaced_error() { return ApiError{"The database file was replaced by another file; changes are not saved", 503}; }

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

Status Db::Conn::connect(const std::string& name) {
  int rc = sqlite3_open_v2(name.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    auto failed = error();
    close();
    return fail(std::move(failed));
  }
  wal = shm = Side{};
  if (struct stat opened {}; ::stat(name.c_str(), &opened) == 0) {
    file = name;
    device = opened.st_dev;
    inode = opened.st_ino;
  }
  return {};
}

Status Db::Conn::configure() {
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) return fail(error());
  if (auto done = exec(kConnectionBatch); !done) return done;
  note_side_files();
  return {};
}

void Db::Conn::note_side_files() {
  if (file.empty()) return;
  for (auto [side, suffix] : {std::pair{&wal, "-wal"}, std::pair{&shm, "-shm"}}) {
    struct stat seen {};
    if (side->inode == 0 && ::lstat((file + suffix).c_str(), &seen) == 0 && S_ISREG(seen.st_mode))
      *side = Side{seen.st_dev, seen.st_ino};
  }
}

void Db::Conn::clear_side_files() {
  if (file.empty()) return;
  for (auto [side, suffix] : {std::pair{&wal, "-wal"}, std::pair{&shm, "-shm"}}) {
    std::string name = file + suffix;
    struct stat seen {};
    if (side->inode != 0 && ::lstat(name.c_str(), &seen) == 0 && seen.st_dev == side->device &&
        seen.st_ino == side->inode)
      ::unlink(name.c_str());
    *side = Side{};
  }
}

void Db::Conn::close() {
  for (auto& entry : cache) sqlite3_finalize(entry.second);
  cache.clear();
  if (db) sqlite3_close_v2(db);
  db = nullptr;
}

std::optional<std::string> Db::Conn::copy_to(const std::string& name, bool over_own) {
  namespace fs = std::filesystem;
  fs::path parent = fs::path(name).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return "cannot create " + parent.string() + ": " + ec.message();
  }
  // The copy is private from its creation and whole before it takes its name.
  std::string copy_name = name + ".XXXXXX";
  int fd = ::mkostemp(copy_name.data(), O_CLOEXEC);
  if (fd < 0) return "cannot create a file beside " + name + ": " + errno_text(errno);
  ::close(fd);
  std::optional<std::string> failure;
  sqlite3* copy = nullptr;
  if (sqlite3_open_v2(copy_name.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    failure = copy ? sqlite3_errmsg(copy) : "out of memory";
  } else if (sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db, "main"); !backup) {
    failure = sqlite3_errmsg(copy);
  } else {
    int stepped = sqlite3_backup_step(backup, -1);
    int finished = sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE || finished != SQLITE_OK) failure = sqlite3_errmsg(copy);
  }
  if (copy && sqlite3_close(copy) != SQLITE_OK && !failure) failure = "cannot close the copy";
  unsigned how = over_own ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (!failure && ::renameat2(AT_FDCWD, copy_name.c_str(), AT_FDCWD, name.c_str(), how) != 0)
    failure = "cannot name the copy " + name + ": " + errno_text(errno);
  if (!failure && over_own) {
    // The exchange put what the name held at the copy's name: the open file, unless another took
    // the name meanwhile, which goes back.
    struct stat was {};
    if (::lstat(copy_name.c_str(), &was) != 0 || was.st_dev != device || was.st_ino != inode) {
      ::renameat2(AT_FDCWD, copy_name.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE);
      failure = "another file took the name " + name;
    }
  }
  if (failure) {
    ::unlink(copy_name.c_str());
    ::unlink((copy_name + "-journal").c_str());
    return failure;
  }
  // The open file, now at the copy's name, is let go (the connection still reads it until closed).
  if (over_own) ::unlink(copy_name.c_str());
  if (platform::UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
    ::fsync(dir.get());
  return std::nullopt;
}

std::optional<std::string> Db::Conn::write_back(bool over_own) {
  if (auto failure = copy_to(file, over_own)) return failure;
  // The old connection goes first, and its write-ahead log and shared-memory files leave the
  // database's name: they must not be taken for those of the copy. Closing removes them when no
  // other connection (a `Writer`) still has the old file open; else that is done here.
  close();
  clear_side_files();
  return reopen();
}

void Db::Conn::save_beside() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string name = file + ".saved-" + stamp;
  // A second save within the same second takes the next free number.
  for (int n = 2; n < 100 && ::access(name.c_str(), F_OK) == 0; ++n)
    name = file + ".saved-" + stamp + "-" + std::to_string(n);
  if (auto failure = copy_to(name)) {
    if (!unsaved) logging::error(kTarget, "Could not save the open database beside " + file + ": " + *failure);
    unsaved = true;
    return;
  }
  saved = name;
  unsaved = false;
  logging::error(kTarget, "The open database was saved to " + saved);
}

std::optional<std::string> Db::Conn::reopen() {
  std::string name = file;
  if (auto opened = connect(name); !opened) return "cannot open " + name + " again";
  if (auto configured = configure(); !configured) {
    close();
    return "cannot configure " + name + " again";
  }
  return std::nullopt;
}

bool Db::Conn::log_removed() const {
  struct stat seen {};
  return wal.inode != 0 && ::lstat((file + "-wal").c_str(), &seen) != 0 && errno == ENOENT;
}

Status Db::Conn::keep_file() {
  if (file.empty()) return {};
  // The open file stays at the name; only its write-ahead log went, so the copy takes its place.
  bool over_own = false;
  if (db) {
    struct stat now {};
    int looked = ::stat(file.c_str(), &now);
    int err = errno;
    if (looked == 0 && (now.st_dev != device || now.st_ino != inode)) {
      if (!replaced) {
        logging::error(kTarget, "The database file " + file + " was replaced by another file; nothing more is written to it");
        // Closing the last connection would remove the `-wal` and `-shm` files under the name,
        // which may by then be the other file's.
        int persist = 1;
        sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        // Left under the names, the next opening of the other file would take the log for its own
        // and write this database's pages into it.
        clear_side_files();
      }
      lost = replaced = true;
      if (saved.empty()) save_beside();
      return fail(replaced_error());
    }
    if (looked == 0) {
      if (wal.inode == 0 || shm.inode == 0) note_side_files();
      // Records committed since the last checkpoint live only in the log, which the connection
      // keeps open: they would go with the connection.
      if (!log_removed()) return {};
      if (!lost)
        logging::error(kTarget, "The write-ahead log " + file + "-wal was removed; writing the open database back to " + file);
      over_own = true;
    } else {
      // A name that cannot be looked up for another reason is no sign of a loss.
      if (err != ENOENT && err != ENOTDIR) return {};
      if (!lost) logging::error(kTarget, "The database file " + file + " was removed; writing the open database back to it");
    }
    lost = true;
  }
  // Without a connection, a write-back closed it and could not open it again: that is tried again.
  auto failure = db ? write_back(over_own) : reopen();
  if (failure) {
    if (!unrepaired) logging::error(kTarget, "Could not write the database back to " + file + ": " + *failure);
    unrepaired = true;
    // While it cannot be put back (a dangling link at the path, a full disk), a copy beside the
    // path keeps the records should the program end first.
    if (db && saved.empty()) save_beside();
    return fail(removed_error());
  }
  lost = unrepaired = replaced = unsaved = false;
  saved.clear();
  logging::info(kTarget, "The database was written back to " + file);
  return {};
}

Result<sqlite3_stmt*> Db::Conn::compile(const std::string& sql) {
  if (auto it = cache.find(sql); it != cache.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size() + 1), SQLITE_PREPARE_PERSISTENT, &stmt,
                              &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error());
  }
  while (tail && (*tail == ' ' || *tail == '\n' || *tail == '\t')) ++tail;
  if (tail && *tail != '\0') {
    // A statement runs only its first SQL statement; batches go through exec.
    sqlite3_finalize(stmt);
    return fail(ApiError::failure("more than one SQL statement in: " + sql));
  }
  cache.emplace(sql, stmt);
  return stmt;
}

Result<Stmt> Db::Conn::prepare(const std::string& sql) {
  if (!db) {
    // Reads and writes alike wait for the connection that a failed write-back closed.
    if (auto kept = keep_file(); !kept) return fail(std::move(kept.error()));
  }
  auto stmt = compile(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (sqlite3_stmt_readonly(*stmt)) return Stmt(db, *stmt);
  // A write-back reopens the connection, which takes every kept statement with it.
  if (auto kept = keep_file(); !kept) return fail(std::move(kept.error()));
  stmt = compile(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  return Stmt(db, *stmt);
}

Status Db::Conn::exec(const char* batch) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, batch, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string cause = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return fail(ApiError::failure(cause));
  }
  return {};
}

Result<Stmt> prepare(Db::Conn* conn, const std::string& sql) {
  if (!conn) return fail(ApiError::failure("database is not open"));
  return conn->prepare(sql);
}

bool newest_first(Table table) { return table == Table::threads || table == Table::notifications; }

std::string table_sql(std::string_view before, Table table, std::string_view after) {
  std::string sql(before);
  sql += table_name(table);
  sql += after;
  return sql;
}

std::string text_member(const json& record, const char* key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Result<json> parse_json(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const std::exception& e) {
    return fail(ApiError::failure(e));
  }
}

}  // namespace server
