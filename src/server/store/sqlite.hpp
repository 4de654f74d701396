// The SQLite layer of the record store, shared by its files only: the connection with its cache
// of prepared statements, one borrowed statement, and the helpers every store operation uses.
#pragma once
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/core/error.hpp"
#include "server/store/db.hpp"

namespace server {

// One prepared statement borrowed from the connection's cache. It is reset and its bindings
// cleared when the borrow ends, so the next use starts fresh.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() {
    if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }

  Status bind(int index, std::string_view value) {
    // A null pointer would bind SQL NULL, so empty text always gets a real pointer.
    const char* data = value.data() ? value.data() : "";
    return check(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  Status bind(int index, std::optional<std::string_view> value) {
    if (!value) return check(sqlite3_bind_null(stmt_, index));
    return bind(index, *value);
  }
  Status bind(int index, std::int64_t value) { return check(sqlite3_bind_int64(stmt_, index, value)); }

  // True while there is a row to read.
  Result<bool> step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(error());
  }
  Status run() {
    for (;;) {
      auto row = step();
      if (!row) return fail(row.error());
      if (!*row) return {};
    }
  }

  std::optional<std::string> text(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return std::string(p ? p : "", static_cast<std::size_t>(n));
  }
  std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }

 private:
  ApiError error() const { return ApiError::failure(sqlite3_errmsg(db_)); }
  Status check(int rc) const {
    if (rc != SQLITE_OK) return fail(error());
    return {};
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

struct Db::Conn {
  sqlite3* db = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache;
  // The database file as opened: its name, device and inode; empty when it could not be told.
  std::string file;
  dev_t device = 0;
  ino_t inode = 0;
  // The loss of the file was logged and not yet repaired.
  bool lost = false;
  // The failure to write the file back was logged.
  bool unrepaired = false;
  // The failure to save the open database beside its path was logged.
  bool unsaved = false;
  // Another file took the name; `saved` names the copy of the open database beside it, once made.
  bool replaced = false;
  std::string saved;
  // The connection's write-ahead log and shared-memory files, as first seen beside the database
  // under its name; zero while not seen (a new database has no -wal before its first write).
  struct Side {
    dev_t device = 0;
    ino_t inode = 0;
  };
  Side wal, shm;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Closing rolls back a transaction that a failed open left behind.
  ~Conn() { close(); }

  ApiError error() const { return ApiError::failure(db ? sqlite3_errmsg(db) : "database is not open"); }

  // Opens the file `name` (read-write, created when missing, URI names, no connection mutex) and
  // records which file it is.
  Status connect(const std::string& name);
  // Records the side files (`wal`, `shm`) not seen yet, while the name leads to the open database.
  void note_side_files();
  // The write-ahead log seen beside the open database is gone from its name.
  bool log_removed() const;
  // The settings that every connection takes: the busy timeout, foreign keys and the WAL journal.
  Status configure();
  // Finalizes every kept statement and closes the connection.
  void close();

  // Makes sure that writes reach the file that the name leads to. A file removed under the open
  // connection is written back from it (`copy_to` its name) and the connection reopened on it; the
  // loss is logged once at error level. So is a file whose write-ahead log was removed: the copy
  // takes the open file's place. A file replaced by another, or one that cannot be written
  // back, is never written: 503, and reads go on from the open connection. When another file took
  // the name, the open database, then the only copy, is saved beside it (`copy_to` a new name
  // "{file}.saved-{UTC time}") and the log names that copy; a failed save is tried again by the
  // next call (the stop makes one). A database that cannot be written back is saved beside its
  // path the same way. Once the name leads elsewhere, the connection's own `-wal` and `-shm` leave
  // the names "{file}-wal" and "{file}-shm" (it keeps them open), so that no later opening of the
  // file at the name reads them as its own; closing the connection then touches neither name.
  Status keep_file();

  // The statement for one SQL text, prepared on first use and kept for the connection's life. A
  // statement that writes runs only into the file that the name leads to (`keep_file`).
  Result<Stmt> prepare(const std::string& sql);

  // Runs a batch of statements in order; the first failure ends it.
  Status exec(const char* batch);

 private:
  friend class Writer;
  Result<sqlite3_stmt*> compile(const std::string& sql);
  // Copies the open database into a new file `name`: a private file beside it, filled by SQLite's
  // backup and renamed to `name` only once whole, never over a file that took the name meanwhile;
  // `over_own`: in place of the open file itself, which must still be at the name. The cause when
  // it cannot.
  std::optional<std::string> copy_to(const std::string& name, bool over_own = false);
  // Copies the open database to a new file at `file` (`over_own`: in place of the open file) and
  // reopens the connection on it; the cause when it cannot.
  std::optional<std::string> write_back(bool over_own = false);
  // Saves the open database beside its path (`saved` names the copy); a failure is logged once.
  void save_beside();
  // Removes the names "{file}-wal" and "{file}-shm" where they still lead to this connection's
  // side files.
  void clear_side_files();
  // Opens `file` again with its settings; the cause when it cannot (the connection stays closed).
  std::optional<std::string> reopen();
};

// Returns the failure of a Result expression, else names its value `var`.
#define DB_TRY(var, expr)                               \
  auto var##_r = (expr);                                \
  if (!var##_r) return fail(std::move(var##_r.error())); \
  auto& var = *var##_r

#define DB_CHECK(expr)                                  \
  do {                                                  \
    auto check_r_ = (expr);                             \
    if (!check_r_) return fail(std::move(check_r_.error())); \
  } while (0)

// The statement for one SQL text from the connection's cache; 500 when no connection is open.
Result<Stmt> prepare(Db::Conn* conn, const std::string& sql);
// `before`, the table's SQL name, then `after`.
std::string table_sql(std::string_view before, Table table, std::string_view after = {});
// Whether a table lists its records newest first (threads and notifications).
bool newest_first(Table table);
// A member as text, empty when absent or not text.
std::string text_member(const nlohmann::json& record, const char* key);
// A stored record's JSON text, parsed; 500 when it is not JSON.
Result<nlohmann::json> parse_json(const std::string& text);

}  // namespace server
