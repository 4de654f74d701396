#include "server/store/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "server/core/engine_table.hpp"
#include "server/core/fd.hpp"
#include "server/core/record.hpp"
#include "server/core/log.hpp"
#include "server/store/files.hpp"
#include "server/store/sqlite.hpp"

namespace server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = logging::target::server;

// A thread that a turn left "working", as SQL.
#define WORKING_SQL "json_extract(data,'$.status')='working'"

// Follows the connection's own settings (foreign keys, the WAL journal; `Db::Conn::configure`).
constexpr const char* kSchemaBatch =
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
    "CREATE INDEX IF NOT EXISTS messages_parent ON messages(parent);"
    // The threads that a crash left "working" (see `reset_threads`); an older file gets it here.
    "CREATE INDEX IF NOT EXISTS threads_working ON threads(id) WHERE " WORKING_SQL ";";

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

constexpr const char* kFinishMigration2 = "INSERT INTO migrations VALUES (2); PRAGMA user_version=2; COMMIT;";

// The file name of the database at `path`, its folder and missing ancestors created and the file
// itself created private (mode 0600) before the database library touches it, so that it is never
// readable by others, not even for a moment. `path` is absolute, so never taken as a URI. A file
// that exists but
// is closed to this process is left to the database library, which opens what it can.
Result<std::string> create_private_file(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(ApiError::from(ec));
  }
  std::string name = path.native();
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

// The connection's settings, the schema, the clean-up of older files and the rate-limit table.
Status apply_schema(Db::Conn& c) {
  DB_CHECK(c.configure());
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
  DB_CHECK(c.exec("BEGIN IMMEDIATE"));
  json seeds[] = {
      {{"name", "Pair"},
       {"seats",
        json::array({{{"kind", "agent"}, {"engine", engine_table::kClaude}, {"copies", 1}},
                     {{"kind", "agent"}, {"engine", engine_table::kCodex}, {"copies", 1}}})},
       {"worktreePerAgent", false}},
      {{"name", "Agent + dev server"},
       {"seats",
        json::array({{{"kind", "agent"}, {"engine", engine_table::kClaude}, {"copies", 1}},
                     {{"kind", "shell"}, {"prompt", "pnpm dev"}, {"copies", 1}}})},
       {"worktreePerAgent", false}},
  };
  for (auto& seed : seeds) {
    try {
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
  DB_TRY(panes, db.list(Table::panes));
  for (auto& pane : panes) {
    try {
      pane["alive"] = false;
      pane["status"] = "idle";
    } catch (...) {
      return fail(ApiError::from_current());
    }
    std::string tab = text_member(pane, "tabId");
    DB_CHECK(db.put(Table::panes, pane, std::string_view(tab)));
  }
  return {};
}

// No thread is working after a start: every "working" thread is stored "idle". Only those are
// read, through the index `threads_working`: the others cost a start nothing.
Status reset_threads(Db& db, Db::Conn& c) {
  std::vector<std::string> texts;
  {
    DB_TRY(st, prepare(&c, "SELECT data FROM threads WHERE " WORKING_SQL));
    for (;;) {
      DB_TRY(row, st.step());
      if (!row) break;
      texts.push_back(st.text(0).value_or(std::string()));
    }
  }
  for (const auto& text : texts) {
    DB_TRY(thread, parse_json(text));
    thread["status"] = "idle";
    thread["updatedAt"] = server::now();
    std::string workspace = text_member(thread, "workspaceId");
    DB_CHECK(db.put(Table::threads, thread, std::string_view(workspace)));
  }
  return {};
}

}  // namespace

Result<Db> Db::open(const fs::path& path) {
  // A failure is logged once, naming the file and the cause; the value keeps its status.
  QuietFailures quiet;
  auto named = [&](ApiError error) {
    logging::error(kTarget, "Cannot open the database " + path.string() + ": " +
                                (quiet.cause().empty() ? error.message : quiet.cause()));
    return fail(std::move(error));
  };
  if (path.native().find('\0') != std::string::npos) return named(ApiError::failure("its path holds a NUL character"));
  if (path.empty()) return named(ApiError::file_not_found());
  std::string given = path.native().starts_with("file:") ? "./" + path.native() : path.native();
  std::error_code ec;
  fs::path full = fs::absolute(given, ec).lexically_normal();
  if (ec) return named(ApiError::from(ec));
  // What the last run acknowledged is put where this open reads it before SQLite opens anything.
  if (auto recovered = Keeper::recover(full); !recovered) return named(std::move(recovered.error()));
  auto name = create_private_file(full);
  if (!name) return named(std::move(name.error()));
  Identity before;
  if (struct stat seen {}; ::stat(name->c_str(), &seen) == 0) before = {seen.st_dev, seen.st_ino};
  auto conn = std::make_unique<Conn>();
  if (auto connected = conn->connect(*name); !connected) return named(std::move(connected.error()));
  auto keeper = Keeper::attach(*conn, full, before);
  if (!keeper) return named(std::move(keeper.error()));
  Db db(std::move(conn));
  db.keeper_ = std::move(*keeper);
  auto opened = [&]() -> Status {
    DB_CHECK(make_private(*name));
    DB_CHECK(apply_schema(*db.conn_));
    DB_CHECK(seed_presets(db, *db.conn_));
    db.store_pending();
    // One transaction: a start waits for one commit to the disk, not one per pane.
    DB_CHECK(db.conn_->exec("BEGIN IMMEDIATE"));
    DB_CHECK(reset_panes(db));
    DB_CHECK(reset_threads(db, *db.conn_));
    DB_CHECK(db.conn_->exec("COMMIT"));
    return {};
  }();
  if (!opened) return named(std::move(opened.error()));
  return db;
}

}  // namespace server
