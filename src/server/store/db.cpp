/*
 * Turns each store operation into parameterised SQL on one SQLite connection. An operation borrows
 * a cached statement from `Conn` as a `Stmt`, binds values, steps it and gives it back at the end
 * of its scope; `Status` and `Result` carry failures up through `DB_TRY` and `DB_CHECK`.
 * `Db::open` must run its steps in order: private file, connection, schema, seed, then the resets,
 * which already use `list` and `put`. Records travel as JSON text, and thread records pass through
 * `expose_resume` on their way out, because the resume ids live in a table of their own.
 */
#include "server/store/db.hpp"

#include "server/core/record.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <unordered_map>

#include "server/core/clock.hpp"

namespace server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Milliseconds that a statement waits for another connection's lock before it fails as busy.
constexpr int kBusyTimeoutMs = 5000;

// Runs at every open, so each statement must do nothing when its object exists. It must stay
// outside a transaction: SQLite ignores `foreign_keys` and refuses a switch to WAL inside one.
// `foreign_keys` holds for this connection only, and without it the cascades would not run.
// `resumes` has no foreign key; the trigger clears its rows instead, also for threads that go with
// their workspace by cascade.
constexpr const char* kSchemaBatch =
    "PRAGMA foreign_keys=ON;"
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS workspaces (id TEXT PRIMARY KEY, parent TEXT, data TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS threads (id TEXT PRIMARY KEY, parent TEXT NOT NULL REFERENCES workspaces(id) ON "
    "DELETE CASCADE, data TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS messages (id TEXT PRIMARY KEY, parent TEXT NOT NULL REFERENCES threads(id) ON "
    "DELETE CASCADE, data TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS notifications (id TEXT PRIMARY KEY, parent TEXT, data TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS resumes (owner TEXT PRIMARY KEY, engine TEXT NOT NULL, resume_id TEXT NOT NULL);"
    "CREATE TRIGGER IF NOT EXISTS threads_delete_resume AFTER DELETE ON threads BEGIN DELETE FROM resumes WHERE "
    "owner=OLD.id; END;"
    "CREATE TABLE IF NOT EXISTS allowed_tools (workspace TEXT REFERENCES workspaces(id) ON DELETE CASCADE, tool "
    "TEXT, PRIMARY KEY(workspace,tool));"
    "CREATE TABLE IF NOT EXISTS usage (id INTEGER PRIMARY KEY, at TEXT NOT NULL, engine TEXT NOT NULL, tokens "
    "INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS usage_at ON usage(at);"
    "CREATE INDEX IF NOT EXISTS messages_parent ON messages(parent);";

// Brings a file of an older version to the current base state, in one write transaction.
constexpr const char* kCleanupBatch =
    "BEGIN IMMEDIATE;"
    "DROP TABLE IF EXISTS permissions;"
    "DROP TABLE IF EXISTS events;"
    "DROP TABLE IF EXISTS sessions;"
    "DELETE FROM resumes WHERE owner NOT IN (SELECT id FROM threads);"
    "DELETE FROM notifications WHERE json_extract(data, '$.target.type')='session';"
    "CREATE TABLE IF NOT EXISTS tabs (id TEXT PRIMARY KEY, parent TEXT NOT NULL REFERENCES workspaces(id) ON DELETE "
    "CASCADE, data TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS panes (id TEXT PRIMARY KEY, parent TEXT NOT NULL REFERENCES tabs(id) ON DELETE "
    "CASCADE, data TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS presets (id TEXT PRIMARY KEY, parent TEXT, data TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS migrations (version INTEGER PRIMARY KEY);"
    "COMMIT;";

constexpr const char* kLimitsBatch =
    "CREATE TABLE IF NOT EXISTS provider_limits (engine TEXT PRIMARY KEY, data TEXT NOT NULL);";

// Ends the transaction that `seed_presets` begins. The presets and the row that marks them stored
// commit together, so an interrupted start leaves neither and the next one seeds again.
constexpr const char* kFinishMigration2 = "INSERT INTO migrations VALUES (2); PRAGMA user_version=2; COMMIT;";

// The order here is the order of "byEngine" in the usage report. A usage row counts towards the
// weekly percentages only when its engine text equals one of these.
constexpr const char* kAgents[] = {"claude", "codex", "gemini", "opencode"};

// 7 days of 86,400 seconds.
constexpr std::int64_t kWeekSeconds = 604'800;
// 85 days, one more than `kDailyDays`: the oldest day listed starts at local midnight, which can
// lie a little over 84 times 24 hours back when the clocks changed, and it must be summed whole.
constexpr std::int64_t kHistorySeconds = 7'344'000;
constexpr int kDailyDays = 84;


// Writes the same form as SQLite's `date()`, such as "2024-03-05", because `Db::usage` looks these
// texts up among the dates that its query returns. The zero padding is needed for the match.
std::string date_text(std::chrono::year_month_day ymd) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// A member as text, empty when absent or not text.
std::string text_member(const json& record, const char* key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Compact JSON, members in key order. A string that is not valid UTF-8 is written with
// replacement characters rather than failing the store.

Result<json> parse_json(const std::string& text) {
  // The parser throws on malformed text, the empty text included; the exception stops here and
  // becomes an internal error.
  try {
    return json::parse(text);
  } catch (const std::exception& e) {
    return fail(ApiError::internal(e));
  }
}

// A tokens percentage of the budget: capped at 100 (also when it is not a number), one decimal,
// halves rounded away from zero.
double percent_of(double tokens, double budget) {
  // For example, 1,234 tokens of 10,000 give 12.34, then 123.4, rounded to 123 and returned as
  // 12.3. A budget of 0 gives infinity, capped to 100, or with 0 tokens NaN, which the next line
  // turns into 100 as well.
  double p = tokens / budget * 100.0;
  p = std::isnan(p) ? 100.0 : std::min(p, 100.0);
  return std::round(p * 10.0) / 10.0;
}

// One prepared statement borrowed from the connection's cache. It is reset and its bindings
// cleared when the borrow ends, so the next use starts fresh.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  // The source gives up its pointer, so that only the last holder resets the statement; otherwise
  // returning a `Stmt` through a `Result` could clear it while in use.
  Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() {
    if (stmt_) {
      // Also ends the read of a query that was not stepped to its end, as in `get`, which takes
      // one row. The return code only repeats the failure of the last step, which `step` has
      // reported.
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }

  Status bind(int index, std::string_view value) {
    // A null pointer would bind SQL NULL, so empty text always gets a real pointer.
    const char* data = value.data() ? value.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes now, so the caller's text may end before the
    // statement runs. The length is passed, so the view needs no closing NUL.
    return check(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  // No value binds SQL NULL, which `list` reads as "any parent" and `put` stores as a record
  // without a parent.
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
    // The message belongs to the connection's latest call, so it is read before any other call can
    // replace it.
    return fail(error());
  }
  // Steps to the end and drops any rows; a write takes effect only once it is stepped.
  Status run() {
    for (;;) {
      auto row = step();
      if (!row) return fail(row.error());
      if (!*row) return {};
    }
  }

  // Columns count from 0, while `bind` counts from 1. SQL NULL gives no value, distinct from empty
  // text.
  std::optional<std::string> text(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
    // The text is fetched before its length, so that the length is that of the UTF-8 form. The
    // pointer lasts only until the next step or reset, hence the copy.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return std::string(p ? p : "", static_cast<std::size_t>(n));
  }
  std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }

 private:
  ApiError error() const { return ApiError::internal(sqlite3_errmsg(db_)); }
  Status check(int rc) const {
    if (rc != SQLITE_OK) return fail(error());
    return {};
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

}  // namespace

// Owns the connection and every statement prepared on it. A `Stmt` only borrows, so it must end
// before its `Conn` does.
struct Db::Conn {
  sqlite3* db = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    // Statements go first: `sqlite3_close_v2` would keep the connection open for as long as one
    // remained.
    for (auto& entry : cache) sqlite3_finalize(entry.second);
    // Closing rolls back a transaction that a failed open left behind.
    if (db) sqlite3_close_v2(db);
  }

  ApiError error() const { return ApiError::internal(db ? sqlite3_errmsg(db) : "database is not open"); }

  // The statement for one SQL text, prepared on first use and kept for the connection's life.
  Result<Stmt> prepare(const std::string& sql) {
    // Two borrows of the same SQL text at once would share one statement, and the first to end
    // would reset the other. End the scope of a `Stmt` before running code that may prepare the
    // same text. Values belong in bindings, as each distinct text stays cached.
    if (auto it = cache.find(sql); it != cache.end()) return Stmt(db, it->second);
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // The length counts the closing NUL, which spares SQLite a copy of the text.
    int rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size() + 1), SQLITE_PREPARE_PERSISTENT, &stmt,
                                &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return fail(error());
    }
    while (tail && (*tail == ' ' || *tail == '\n' || *tail == '\t')) ++tail;
    // `tail` points behind the first statement. "SELECT 1; " passes, as only a blank is left;
    // "SELECT 1; SELECT 2" is refused rather than half run.
    if (tail && *tail != '\0') {
      // A statement runs only its first SQL statement; batches go through exec.
      sqlite3_finalize(stmt);
      return fail(ApiError::internal("more than one SQL statement in: " + sql));
    }
    cache.emplace(sql, stmt);
    return Stmt(db, stmt);
  }

  // Runs a batch of statements in order; the first failure ends it.
  Status exec(const char* batch) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, batch, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
      // The cause is copied before the message, which SQLite allocated, is freed. Statements that
      // ran before the failing one are not undone here, and a transaction that the batch began
      // stays open.
      std::string cause = message ? message : sqlite3_errstr(rc);
      sqlite3_free(message);
      return fail(ApiError::internal(cause));
    }
    return {};
  }
};

std::string_view table_name(Table table) {
  switch (table) {
    case Table::workspaces: return "workspaces";
    case Table::tabs: return "tabs";
    case Table::panes: return "panes";
    case Table::presets: return "presets";
    case Table::threads: return "threads";
    case Table::messages: return "messages";
    case Table::notifications: return "notifications";
  }
  // Reached only by a value outside the enumeration.
  return "workspaces";
}

namespace {

// Picks the direction in `list`.
bool newest_first(Table table) { return table == Table::threads || table == Table::notifications; }

// Joins the table's name into the SQL, since a parameter cannot stand for a table: "SELECT data
// FROM ", `Table::tabs` and " WHERE id=?1" give "SELECT data FROM tabs WHERE id=?1". Each table
// thus gets its own cached statement.
std::string table_sql(std::string_view before, Table table, std::string_view after = {}) {
  std::string sql(before);
  sql += table_name(table);
  sql += after;
  return sql;
}

}  // namespace

Db::Db(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
// The moves and the destructor are defined here because `Conn` is complete only in this place. A
// `Db` that was moved from holds no connection.
Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&&) noexcept = default;
Db::~Db() = default;

// Declares `var` in the caller's scope as a reference into `var_r`, or returns the error. It
// expands to several statements, so it cannot be the body of an `if` without braces, and a name
// can be used once per scope.
#define DB_TRY(var, expr)                               \
  auto var##_r = (expr);                                \
  if (!var##_r) return fail(std::move(var##_r.error())); \
  auto& var = *var##_r

// For results without a value. The `do` block makes it one statement, usable anywhere a statement
// is.
#define DB_CHECK(expr)                                  \
  do {                                                  \
    auto check_r_ = (expr);                             \
    if (!check_r_) return fail(std::move(check_r_.error())); \
  } while (0)

namespace {

Result<Stmt> prepare(Db::Conn* conn, const std::string& sql) {
  // Covers a `Db` whose connection was moved away, so that its operations fail instead of
  // following a null pointer.
  if (!conn || !conn->db) return fail(ApiError::internal("database is not open"));
  return conn->prepare(sql);
}

}  // namespace

namespace {

// The file name of the database at `path`, its folder and missing ancestors created and the file
// itself created private (mode 0600) before the database library touches it, so that it is never
// readable by others, not even for a moment. The name is always a file name, never a URI: a
// relative name that begins with "file:" is taken from the current folder. A file that exists but
// is closed to this process is left to the database library, which opens what it can.
Result<std::string> create_private_file(const fs::path& path) {
  const std::string& native = path.native();
  // `open` and SQLite take C strings, which end at the first NUL, so such a path would lead to
  // another file.
  if (native.find('\0') != std::string::npos) return fail(ApiError::internal("database path holds a NUL character"));
  fs::path parent = path.parent_path();
  // A bare file name has no parent, and there is no folder to create.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(ApiError::from(ec));
  }
  std::string name = native;
  // "file:a.db" becomes "./file:a.db". The connection is opened with SQLITE_OPEN_URI, which would
  // read the first form as a URI.
  if (name.starts_with("file:")) name = "./" + name;
  // Without O_TRUNC, an existing database keeps its contents. The mode applies only to a file
  // created here; `make_private` covers the others.
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EACCES) {
    return fail(ApiError::from_errno(errno));
  }
  return name;
}

// Mode 0600, also for a file that was given another mode.
Status make_private(const std::string& name) {
  std::error_code ec;
  fs::permissions(name, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) return fail(ApiError::from(ec));
  return {};
}

// The busy timeout, the schema, the clean-up of older files and the rate-limit table.
Status apply_schema(Db::Conn& c) {
  // The timeout comes first so that the batches wait for a lock too. The schema precedes the
  // clean-up, which deletes from `resumes` and `notifications` and reads `threads`.
  if (sqlite3_busy_timeout(c.db, kBusyTimeoutMs) != SQLITE_OK) return fail(c.error());
  DB_CHECK(c.exec(kSchemaBatch));
  DB_CHECK(c.exec(kCleanupBatch));
  DB_CHECK(c.exec(kLimitsBatch));
  return {};
}

// The one-time seed of migration 2: two presets, stored once in the life of a database file.
Status seed_presets(Db& db, Db::Conn& c) {
  std::int64_t applied = 0;
  {
    DB_TRY(st, prepare(&c, "SELECT count(*) FROM migrations WHERE version=2"));
    DB_TRY(row, st.step());
    if (row) applied = st.int64(0);
  }
  if (applied != 0) return {};
  // Takes the write lock at once; the `put` calls below run inside this transaction. An early
  // return leaves it open, and `Db::open` then drops the connection, which rolls it back.
  DB_CHECK(c.exec("BEGIN IMMEDIATE"));
  json seeds[] = {
      {{"name", "Pair"},
       {"seats",
        json::array({{{"kind", "agent"}, {"engine", "claude"}, {"copies", 1}},
                     {{"kind", "agent"}, {"engine", "codex"}, {"copies", 1}}})},
       {"worktreePerAgent", false}},
      {{"name", "Agent + dev server"},
       {"seats",
        json::array({{{"kind", "agent"}, {"engine", "claude"}, {"copies", 1}},
                     {{"kind", "shell"}, {"prompt", "pnpm dev"}, {"copies", 1}}})},
       {"worktreePerAgent", false}},
  };
  for (auto& seed : seeds) {
    try {
      // `put` refuses a record without a text "id", so it is set first.
      seed["id"] = server::uid();
    } catch (...) {
      return fail(ApiError::from_current());
    }
    seed["createdAt"] = server::now();
    DB_CHECK(db.put(Table::presets, seed, std::nullopt));
  }
  DB_CHECK(c.exec(kFinishMigration2));
  return {};
}

// No pane is alive after a start: every pane is stored not alive and "idle".
Status reset_panes(Db& db) {
  // `list` has read every row and released its statement before the first `put` changes the table.
  DB_TRY(panes, db.list(Table::panes));
  for (auto& pane : panes) {
    try {
      // Indexing by name throws when the stored JSON is not an object; that fails the open.
      pane["alive"] = false;
      pane["status"] = "idle";
    } catch (...) {
      return fail(ApiError::from_current());
    }
    // The row exists, so `put` leaves its stored parent as it is; this value would count only for
    // an insert.
    std::string tab = text_member(pane, "tabId");
    DB_CHECK(db.put(Table::panes, pane, std::string_view(tab)));
  }
  return {};
}

// No thread is working after a start: every "working" thread is stored "idle".
Status reset_threads(Db& db) {
  DB_TRY(threads, db.list(Table::threads));
  for (auto& thread : threads) {
    if (text_member(thread, "status") != "working") continue;
    // Cannot meet a record that is not an object: `text_member` gives "working" only for a member
    // of one.
    thread["status"] = "idle";
    thread["updatedAt"] = server::now();
    std::string workspace = text_member(thread, "workspaceId");
    // `list` put the "resumeId" into the record, so it is stored along with it. That copy is never
    // shown, as `expose_resume` drops it at the next read.
    DB_CHECK(db.put(Table::threads, thread, std::string_view(workspace)));
  }
  return {};
}

}  // namespace

Result<Db> Db::open(const fs::path& path) {
  DB_TRY(name, create_private_file(path));
  auto conn = std::make_unique<Conn>();
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's own lock on the connection, so the callers must take
  // turns.
  int rc = sqlite3_open_v2(name.c_str(), &conn->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a connection even when the open fails; the message is read from it,
  // and `conn` then closes it.
  if (rc != SQLITE_OK) return fail(conn->error());
  Db db(std::move(conn));
  // Comes before the schema switches to WAL, because SQLite gives the side files it creates the
  // mode of the database file.
  DB_CHECK(make_private(name));
  DB_CHECK(apply_schema(*db.conn_));
  DB_CHECK(seed_presets(db, *db.conn_));
  DB_CHECK(reset_panes(db));
  DB_CHECK(reset_threads(db));
  return db;
}

Result<json> Db::get(Table table, std::string_view id) {
  std::string text;
  {
    DB_TRY(st, prepare(conn_.get(), table_sql("SELECT data FROM ", table, " WHERE id=?1")));
    DB_CHECK(st.bind(1, id));
    DB_TRY(row, st.step());
    if (!row) return fail(ApiError::not_found());
    // The text is copied out and the block closed, so the statement is released before
    // `expose_resume` runs its own query.
    text = st.text(0).value_or(std::string());
  }
  DB_TRY(record, parse_json(text));
  return expose_resume(table, std::move(record));
}

Status Db::put(Table table, const json& record, std::optional<std::string_view> parent) {
  if (!record.is_object()) return fail(ApiError::bad("Missing id"));
  auto id = record.find("id");
  if (id == record.end() || !id->is_string()) return fail(ApiError::bad("Missing id"));
  std::string data = compact(record);
  // An upsert, not INSERT OR REPLACE, which deletes the old row first: that would cascade to the
  // record's children and give it a new rowid, and so a new place in `list`. With foreign keys on,
  // inserting a row whose parent does not exist fails in the tables that reference one.
  DB_TRY(st, prepare(conn_.get(), table_sql("INSERT INTO ", table,
                                            " (id,parent,data) VALUES (?1,?2,?3) ON CONFLICT(id) DO UPDATE SET "
                                            "data=excluded.data")));
  DB_CHECK(st.bind(1, std::string_view(id->get_ref<const std::string&>())));
  DB_CHECK(st.bind(2, parent));
  DB_CHECK(st.bind(3, std::string_view(data)));
  return st.run();
}

Result<std::vector<json>> Db::list(Table table, std::optional<std::string_view> parent) {
  std::vector<std::string> texts;
  {
    DB_TRY(st, prepare(conn_.get(), table_sql("SELECT data FROM ", table,
                                              newest_first(table)
                                                  ? " WHERE (?1 IS NULL OR parent=?1) ORDER BY rowid DESC"
                                                  : " WHERE (?1 IS NULL OR parent=?1) ORDER BY rowid ASC")));
    // `?1` stands twice in the SQL but is bound once: NULL makes the first test true for every
    // row, any other value leaves the comparison to decide.
    DB_CHECK(st.bind(1, parent));
    for (;;) {
      DB_TRY(row, st.step());
      if (!row) break;
      texts.push_back(st.text(0).value_or(std::string()));
    }
  }
  std::vector<json> records;
  records.reserve(texts.size());
  for (const auto& text : texts) {
    // One text that does not parse fails the whole list; no partial list is returned.
    DB_TRY(record, parse_json(text));
    DB_TRY(exposed, expose_resume(table, std::move(record)));
    records.push_back(std::move(exposed));
  }
  return records;
}

Status Db::remove(Table table, std::string_view id) {
  {
    DB_TRY(st, prepare(conn_.get(), table_sql("DELETE FROM ", table, " WHERE id=?1")));
    DB_CHECK(st.bind(1, id));
    DB_CHECK(st.run());
  }
  // The trigger acts only when a thread row is deleted; this also clears a resume id recorded for
  // an id that has no row.
  if (table == Table::threads) return clear_resume(id);
  return {};
}

Result<json> Db::expose_resume(Table table, json record) {
  if (table != Table::threads || !record.is_object()) return record;
  record.erase("resumeId");
  // Both id and engine must match: after a thread moves from "claude" to "codex", the id recorded
  // for "claude" is not shown.
  DB_TRY(resume_id, resume(text_member(record, "id"), text_member(record, "engine")));
  if (resume_id) record["resumeId"] = std::move(*resume_id);
  return record;
}

Result<std::optional<std::string>> Db::resume(std::string_view owner, std::string_view engine) {
  DB_TRY(st, prepare(conn_.get(), "SELECT resume_id FROM resumes WHERE owner=?1 AND engine=?2"));
  DB_CHECK(st.bind(1, owner));
  DB_CHECK(st.bind(2, engine));
  DB_TRY(row, st.step());
  // `owner` is the primary key, so there is one row at most, and none when it belongs to another
  // engine.
  if (!row) return std::optional<std::string>();
  return st.text(0);
}

Status Db::set_resume(std::string_view owner, std::string_view engine, std::string_view resume_id) {
  DB_TRY(st, prepare(conn_.get(),
                     "INSERT INTO resumes VALUES (?1,?2,?3) ON CONFLICT(owner) DO UPDATE SET "
                     "engine=excluded.engine,resume_id=excluded.resume_id"));
  DB_CHECK(st.bind(1, owner));
  DB_CHECK(st.bind(2, engine));
  DB_CHECK(st.bind(3, resume_id));
  return st.run();
}

Status Db::clear_resume(std::string_view owner) {
  DB_TRY(st, prepare(conn_.get(), "DELETE FROM resumes WHERE owner=?1"));
  DB_CHECK(st.bind(1, owner));
  return st.run();
}

Result<std::vector<std::string>> Db::allowed(std::string_view workspace) {
  DB_TRY(st, prepare(conn_.get(), "SELECT tool FROM allowed_tools WHERE workspace=?1 ORDER BY tool"));
  DB_CHECK(st.bind(1, workspace));
  std::vector<std::string> tools;
  for (;;) {
    DB_TRY(row, st.step());
    if (!row) break;
    // SQLite allows NULL in a text primary key, so a row without a tool name is possible and is
    // passed over.
    if (auto tool = st.text(0)) tools.push_back(std::move(*tool));
  }
  return tools;
}

Status Db::record_usage(std::string_view engine, std::uint64_t tokens) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::string at = server::now();
  DB_TRY(st, prepare(conn_.get(), "INSERT INTO usage(at,engine,tokens) VALUES (?1,?2,?3)"));
  DB_CHECK(st.bind(1, std::string_view(at)));
  DB_CHECK(st.bind(2, engine));
  // The column is signed: without the cap, a count of 2^63 would turn negative and lower the sums.
  DB_CHECK(st.bind(3, static_cast<std::int64_t>(std::min(tokens, kMax))));
  return st.run();
}

Result<json> Db::usage(double budget) {
  using namespace std::chrono;
  // Read once, so that today, both bounds and the reset time agree even when midnight passes
  // during the call.
  auto now = system_clock::now();

  // Today in the server's local time zone.
  std::time_t t = system_clock::to_time_t(now);
  std::tm local{};
  if (!::localtime_r(&t, &local)) return fail(ApiError::internal("cannot read the local time"));
  // `tm_year` counts from 1900 and `tm_mon` from 0: 124 and 2 mean March 2024.
  sys_days today{year_month_day{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                                day{static_cast<unsigned>(local.tm_mday)}}};

  // The bounds are compared as text with the stored times, so they are written in their form.
  std::string week_start = clock_text::rfc3339_offset(now - seconds{kWeekSeconds});
  std::string history_start = clock_text::rfc3339_offset(now - seconds{kHistorySeconds});

  std::map<std::string, std::int64_t> by_day;
  {
    DB_TRY(st, prepare(conn_.get(),
                       "SELECT date(at,'localtime'), COALESCE(SUM(tokens),0) FROM usage WHERE at>=?1 GROUP BY 1"));
    DB_CHECK(st.bind(1, std::string_view(history_start)));
    for (;;) {
      DB_TRY(row, st.step());
      if (!row) break;
      // `date()` gives NULL for a stored time that it cannot read; those rows fall out of the
      // daily figures.
      if (auto day_text = st.text(0)) by_day[*day_text] = st.int64(1);
    }
  }

  json daily = json::array();
  // Runs from 83 days ago to today, oldest first. A day without rows is listed with 0, so there
  // are always 84 entries.
  for (int k = kDailyDays - 1; k >= 0; --k) {
    std::string date = date_text(year_month_day{today - days{k}});
    auto it = by_day.find(date);
    daily.push_back({{"date", date}, {"tokens", it == by_day.end() ? std::int64_t{0} : it->second}});
  }

  double total = 0;
  json by_engine = json::array();
  for (const char* agent : kAgents) {
    DB_TRY(st, prepare(conn_.get(), "SELECT COALESCE(SUM(tokens),0) FROM usage WHERE at>=?1 AND engine=?2"));
    DB_CHECK(st.bind(1, std::string_view(week_start)));
    DB_CHECK(st.bind(2, std::string_view(agent)));
    DB_TRY(row, st.step());
    double sum = row ? static_cast<double>(st.int64(0)) : 0.0;
    // Adds the unrounded sums, so the total may differ from the sum of the parts: with a budget of
    // 10,000, three engines at 4 tokens each show 0.0, while the total of 12 shows 0.1. Rows of
    // engines outside `kAgents` count in "daily" but not here.
    total += sum;
    by_engine.push_back({{"engine", agent}, {"percent", percent_of(sum, budget)}});
  }

  return json{{"window", "7d"},
              {"percent", percent_of(total, budget)},
              {"resetsAt", clock_text::rfc3339_offset(now + seconds{kWeekSeconds})},
              {"daily", std::move(daily)},
              {"byEngine", std::move(by_engine)}};
}

Result<std::vector<json>> Db::limits(std::string_view engine) {
  std::string text;
  {
    DB_TRY(st, prepare(conn_.get(), "SELECT data FROM provider_limits WHERE engine=?1"));
    DB_CHECK(st.bind(1, engine));
    DB_TRY(row, st.step());
    // No row means that nothing was stored yet, which is an empty answer and not an error.
    if (!row) return std::vector<json>();
    text = st.text(0).value_or(std::string());
  }
  DB_TRY(windows, parse_json(text));
  if (!windows.is_array()) return fail(ApiError::internal("stored rate-limit windows are not a JSON array"));
  return std::vector<json>(windows.begin(), windows.end());
}

// Replaces the engine's whole set. `windows` must be an array; its shape is checked when `limits`
// reads it back.
Status Db::set_limits(std::string_view engine, const json& windows) {
  std::string data = compact(windows);
  DB_TRY(st, prepare(conn_.get(),
                     "INSERT INTO provider_limits(engine,data) VALUES (?1,?2) ON CONFLICT(engine) DO UPDATE SET "
                     "data=excluded.data"));
  DB_CHECK(st.bind(1, engine));
  DB_CHECK(st.bind(2, std::string_view(data)));
  return st.run();
}

#undef DB_TRY
#undef DB_CHECK

}  // namespace server
