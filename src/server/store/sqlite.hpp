// The SQLite layer of the record store, shared by its files only: the connection with its cache
// of prepared statements, one borrowed statement, and the helpers every store operation uses.
#pragma once
#include <sqlite3.h>

#include <atomic>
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

// The error of the last failed call on `db`, logged ("Backend error: {SQLite's message}"): 503
// `kDatabaseLocked` when another connection held a lock it needed for longer than the connection
// waits, else 500.
ApiError store_error(sqlite3* db);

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
  // The text of a column without a copy, valid until the next step; none for NULL.
  std::optional<std::string_view> view(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return std::string_view(p ? p : "", static_cast<std::size_t>(n));
  }
  std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }

 private:
  ApiError error() const { return store_error(db_); }
  Status check(int rc) const {
    if (rc != SQLITE_OK) return fail(error());
    return {};
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class Keeper;

// How long a statement waits for a lock that another connection holds.
inline constexpr int kBusyTimeoutMs = 5000;

// One SQLite connection with its cache of prepared statements. The store's own connection has a
// `Keeper` of its files; a `Writer`'s has none.
struct Db::Conn {
  sqlite3* db = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache;
  // Looks after the database's files for the store's own connection; none for a writer's.
  Keeper* keeper = nullptr;
  // While set, statements that write run without the keeper's check (`Db::store_refused`).
  bool unchecked = false;
  // How long a statement waits for a lock that another connection holds (`Db::wait_for_locks`).
  int busy_ms = kBusyTimeoutMs;
  // Where each commit says how many frames the write-ahead log holds (`configure`); none: nowhere.
  std::atomic<int>* log_frames = nullptr;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Closing rolls back a transaction that a failed open left behind.
  ~Conn() { close(); }

  ApiError error() const { return db ? store_error(db) : ApiError::failure("database is not open"); }

  // Opens the file `name` (read-write, created when missing, URI names, no connection mutex).
  Status connect(const std::string& name);
  // The settings that every connection takes: the busy timeout, foreign keys and the WAL journal.
  Status configure();
  // Finalizes every kept statement and closes the connection.
  void close();
  // The name of the open database's file as SQLite uses it (links resolved); empty when closed.
  std::string filename() const;

  // The statement for one SQL text, prepared on first use and kept for the connection's life. A
  // statement that writes runs only while the keeper finds the files as they should be (see
  // `Keeper::check`); reads go on from the open connection whatever became of them.
  Result<Stmt> prepare(const std::string& sql);

  // Runs a batch of statements in order; the first failure ends it.
  Status exec(const char* batch);

 private:
  friend class Writer;
  // The statement for one SQL text from the cache, without any check of the files.
  Result<sqlite3_stmt*> compile(const std::string& sql);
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
