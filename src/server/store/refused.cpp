// Writes that the store refused until the stop, handed to the next open: one JSON object per
// line, {"put": table, "parent", "record"}, {"resume": {"owner", "engine", "id"}}, {"usage":
// {"engine", "tokens", "at"}} or {"limits": {"engine", "windows"}}.
#include <unistd.h>

#include "server/core/log.hpp"
#include "server/core/record.hpp"
#include "server/store/db.hpp"
#include "server/store/files.hpp"
#include "server/store/sqlite.hpp"

namespace server {

using nlohmann::json;

namespace {

constexpr std::string_view kTarget = logging::target::server;

std::string line_of(const json& op) { return compact(op) + "\n"; }

std::optional<Table> table_named(std::string_view name) {
  for (Table table : {Table::workspaces, Table::tabs, Table::panes, Table::presets, Table::threads, Table::messages,
                      Table::notifications})
    if (table_name(table) == name) return table;
  return std::nullopt;
}

}  // namespace

std::string Db::refused_put(Table table, const json& record, std::optional<std::string_view> parent) {
  return line_of({{"put", table_name(table)}, {"parent", parent ? json(*parent) : json()}, {"record", record}});
}

std::string Db::refused_resume(std::string_view owner, std::string_view engine, std::string_view resume_id) {
  return line_of({{"resume", {{"owner", owner}, {"engine", engine}, {"id", resume_id}}}});
}

std::string Db::refused_usage(std::string_view engine, std::uint64_t tokens, std::string_view at) {
  return line_of({{"usage", {{"engine", engine}, {"tokens", tokens}, {"at", at}}}});
}

std::string Db::refused_limits(std::string_view engine, const json& windows) {
  return line_of({{"limits", {{"engine", engine}, {"windows", windows}}}});
}

Status Db::keep_refused(const std::vector<std::string>& writes) {
  if (writes.empty()) return {};
  if (!keeper_) return fail(ApiError{"the database is not open", 500});
  std::string lines;
  for (const auto& write : writes) lines += write;
  if (keeper_->state() == Keeper::State::taken) {
    // A file beside the path would be applied to the other file there: the writes go into the
    // open database, which is saved beside the path once more.
    if (auto stored = store_refused(lines); !stored) return stored;
    if (auto saved = keeper_->save_again()) return fail(ApiError{*saved, 500});
    return {};
  }
  if (auto failure = keeper_->keep_refused(lines)) return fail(ApiError{*failure, 500});
  logging::warn(kTarget, "The writes that the store refused were kept in " + Keeper::refused_name(keeper_->file()) +
                             " for the next start");
  return {};
}

Status Db::store_refused(const std::string& lines) {
  Conn& c = *conn_;
  // The statements run whatever the keeper would say of the files: at the open they are its
  // own, and at a stop under another file's path the open database is the one written.
  auto run = [&](const std::string& sql, auto&&... values) -> Status {
    DB_TRY(compiled, c.compile(sql));
    Stmt st(c.db, compiled);
    int index = 0;
    auto bind = [&](const auto& value) -> Status { return st.bind(++index, value); };
    Status bound;
    ((bound = bound ? bind(values) : bound), ...);
    if (!bound) return bound;
    return st.run();
  };
  for (auto& kept : stored_) kept.clear();
  for (auto& array : arrays_) array.reset();
  DB_CHECK(c.exec("BEGIN IMMEDIATE"));
  std::size_t skipped = 0;
  for (std::size_t from = 0; from < lines.size();) {
    std::size_t end = lines.find('\n', from);
    if (end == std::string::npos) end = lines.size();
    std::string_view line(lines.data() + from, end - from);
    from = end + 1;
    if (line.empty()) continue;
    Status done = fail(ApiError::internal("not a refused write"));
    try {
      json op = json::parse(line);
      if (auto put = op.find("put"); put != op.end() && put->is_string() && op.contains("record")) {
        const json& record = op["record"];
        auto table = table_named(put->get<std::string>());
        std::optional<std::string> parent;
        if (op["parent"].is_string()) parent = op["parent"].get<std::string>();
        if (table && record.is_object() && record.contains("id") && record["id"].is_string())
          done = run(table_sql("INSERT INTO ", *table,
                               " (id,parent,data) VALUES (?1,?2,?3) ON CONFLICT(id) DO UPDATE SET data=excluded.data"),
                     std::string_view(record["id"].get_ref<const std::string&>()),
                     parent ? std::optional<std::string_view>(*parent) : std::nullopt, std::string_view(compact(record)));
      } else if (auto resume = op.find("resume"); resume != op.end()) {
        done = run(
            "INSERT INTO resumes VALUES (?1,?2,?3) ON CONFLICT(owner) DO UPDATE SET "
            "engine=excluded.engine,resume_id=excluded.resume_id",
            std::string_view(text_member(*resume, "owner")), std::string_view(text_member(*resume, "engine")),
            std::string_view(text_member(*resume, "id")));
      } else if (auto usage = op.find("usage"); usage != op.end() && (*usage)["tokens"].is_number_unsigned()) {
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        auto tokens = static_cast<std::int64_t>(std::min((*usage)["tokens"].get<std::uint64_t>(), kMax));
        done = run("INSERT INTO usage(at,engine,tokens) VALUES (?1,?2,?3)", std::string_view(text_member(*usage, "at")),
                   std::string_view(text_member(*usage, "engine")), tokens);
      } else if (auto limits = op.find("limits"); limits != op.end()) {
        done = run(
            "INSERT INTO provider_limits(engine,data) VALUES (?1,?2) ON CONFLICT(engine) DO UPDATE SET "
            "data=excluded.data",
            std::string_view(text_member(*limits, "engine")), std::string_view(compact((*limits)["windows"])));
      }
    } catch (const std::exception&) {
    }
    if (!done) ++skipped;
  }
  if (auto committed = c.exec("COMMIT"); !committed) {
    (void)c.exec("ROLLBACK");
    return committed;
  }
  if (skipped > 0)
    logging::error(kTarget, std::to_string(skipped) + " of the writes refused before the last stop no longer fit and were skipped");
  return {};
}

}  // namespace server
