// The record store: one SQLite database file with seven JSON record tables, the resume ids of
// threads, the allowed tools of workspaces, the token-usage log and the agents' rate-limit windows.
//
// A `Db` owns exactly one connection. It is not safe for concurrent use: the server keeps it inside
// its state and calls it from one thread at a time, under the state's mutex.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/core/error.hpp"

namespace server {

// The seven record tables, in this order. Each has the columns id (primary key), parent and data
// (the record as compact JSON with its members in key order).
enum class Table { workspaces, tabs, panes, presets, threads, messages, notifications };
inline constexpr std::size_t kTableCount = 7;

// The SQL name of a table ("workspaces", "tabs", ...).
std::string_view table_name(Table table);

class Db {
 public:
  // Opens or creates the database file (and its missing parent folders), applies the schema, the
  // clean-up of older files and the one-time seed, and resets every pane to not alive and "idle" and
  // every "working" thread to "idle". The file has mode 0600.
  static Result<Db> open(const std::filesystem::path& path);

  Db(Db&&) noexcept;
  Db& operator=(Db&&) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // The record with that id; 404 "Not found" when there is none. Thread records carry the resume
  // id of their current engine as "resumeId" (see expose_resume).
  Result<nlohmann::json> get(Table table, std::string_view id);
  // Inserts or updates a record by its text "id" (400 "Missing id" without one). The parent is kept
  // from the first insert; an update changes only the data and keeps the record's list position.
  Status put(Table table, const nlohmann::json& record, std::optional<std::string_view> parent);
  // Every record, or those with the given parent, in first-insertion order: newest first for
  // threads and notifications, oldest first for the other tables.
  Result<std::vector<nlohmann::json>> list(Table table, std::optional<std::string_view> parent = std::nullopt);
  // The stored texts of `list` for a table without a read rule (every table but threads), not
  // parsed: each is the record's compact JSON with its members in key order, as `put` wrote it.
  // 500 when a stored text is not JSON (SQLite checks it, far faster than a parse).
  Result<std::vector<std::string>> texts(Table table, std::optional<std::string_view> parent = std::nullopt);
  // Every record of a table without a read rule as one JSON array: the `texts` of the whole table
  // joined in list order. Built on first use and kept until the table changes through `put` or
  // `remove` (any remove drops every kept array: deletes cascade); writes by another connection
  // are not seen.
  Result<std::shared_ptr<const std::string>> array_text(Table table);
  // Deletes a record (a missing one is fine); foreign keys cascade to its children. Deleting a
  // thread also forgets its resume id.
  Status remove(Table table, std::string_view id);

  // The read rule of thread records: any stored "resumeId" is dropped and the resume id recorded
  // for the thread's id and current "engine" put in its place, when there is one. Records of other
  // tables come back unchanged.
  Result<nlohmann::json> expose_resume(Table table, nlohmann::json record);
  // The resume id recorded for the owner when it belongs to that engine.
  Result<std::optional<std::string>> resume(std::string_view owner, std::string_view engine);
  // Records the owner's resume id, replacing its earlier one of any engine.
  Status set_resume(std::string_view owner, std::string_view engine, std::string_view resume_id);
  Status clear_resume(std::string_view owner);

  // The allowed tool names of a workspace, sorted.
  Result<std::vector<std::string>> allowed(std::string_view workspace);

  // Appends one token count at the current time (counts above the largest signed 64-bit value are
  // stored as that value).
  Status record_usage(std::string_view engine, std::uint64_t tokens);
  // The usage report: {"window":"7d","percent","resetsAt","daily":[84 local days],"byEngine":[4]}
  // measured against the weekly token budget.
  Result<nlohmann::json> usage(double budget);

  // The stored rate-limit windows of an agent (empty when none are stored).
  Result<std::vector<nlohmann::json>> limits(std::string_view engine);
  Status set_limits(std::string_view engine, const nlohmann::json& windows);

  // Writes the open database back to its path when its file was removed, as the next write
  // would (every write checks first); for a stop, after which nothing would notice. 503 when it
  // cannot be done or the path leads to another file.
  Status keep_file();

  struct Conn;

 private:
  explicit Db(std::unique_ptr<Conn> conn);
  std::unique_ptr<Conn> conn_;
  // The kept arrays of `array_text`, by table; empty where none is kept.
  std::array<std::shared_ptr<const std::string>, kTableCount> arrays_;
};

}  // namespace server
