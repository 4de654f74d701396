#include "server/store/sqlite.hpp"

#include "server/store/files.hpp"

namespace server {

using nlohmann::json;

namespace {

// No connection of the server checkpoints on its own, at a commit or at its close: the store does,
// between two seals (`Keeper::sealed_checkpoint`), so that the database file changes only where
// the seal says it may.
constexpr const char* kConnectionBatch = "PRAGMA foreign_keys=ON;PRAGMA journal_mode=WAL;PRAGMA wal_autocheckpoint=0;";

}  // namespace

namespace {

// A lock another connection held past the wait: logged as every store failure is, answered 503.
ApiError locked(std::string_view cause) {
  (void)ApiError::failure(cause);
  return ApiError{std::string(kDatabaseLocked), 503};
}

}  // namespace

ApiError store_error(sqlite3* db) {
  int code = sqlite3_extended_errcode(db) & 0xff;
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return locked(sqlite3_errmsg(db));
  return ApiError::failure(sqlite3_errmsg(db));
}

Status Db::Conn::connect(const std::string& name) {
  int rc = sqlite3_open_v2(name.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    auto failed = error();
    close();
    return fail(std::move(failed));
  }
  return {};
}

Status Db::Conn::configure() {
  if (sqlite3_busy_timeout(db, busy_ms) != SQLITE_OK) return fail(error());
  int off = 0;
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off) != SQLITE_OK) return fail(error());
  if (auto done = exec(kConnectionBatch); !done) return done;
  if (log_frames)
    sqlite3_wal_hook(
        db,
        [](void* frames, sqlite3*, const char*, int count) {
          static_cast<std::atomic<int>*>(frames)->store(count, std::memory_order_relaxed);
          return SQLITE_OK;
        },
        log_frames);
  // Reading the settings made the side files of the WAL journal, and may have written the file.
  if (keeper) {
    keeper->note_side_files();
    (void)keeper->seal(false);
  }
  return {};
}

void Db::Conn::close() {
  for (auto& entry : cache) sqlite3_finalize(entry.second);
  cache.clear();
  if (db) sqlite3_close_v2(db);
  db = nullptr;
}

std::string Db::Conn::filename() const {
  const char* name = db ? sqlite3_db_filename(db, "main") : nullptr;
  return name ? name : "";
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
    if (!keeper) return fail(error());
    if (auto kept = keeper->keep(); !kept) return fail(std::move(kept.error()));
  }
  auto stmt = compile(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (sqlite3_stmt_readonly(*stmt) || !keeper) return Stmt(db, *stmt);
  if (!unchecked) {
    if (auto kept = keeper->check(); !kept) return fail(std::move(kept.error()));
    // Opening the connection again takes every kept statement with it.
    stmt = compile(sql);
    if (!stmt) return fail(std::move(stmt.error()));
  }
  keeper->written();
  return Stmt(db, *stmt);
}

Status Db::Conn::exec(const char* batch) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, batch, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string cause = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) return fail(locked(cause));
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
