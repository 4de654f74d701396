// Writes that the store refused until the stop, handed to the next open: one JSON object per
// line, {"put": table, "parent", "record"}, {"resume": {"owner", "engine", "id"}}, {"usage":
// {"engine", "tokens", "at"}} or {"limits": {"engine", "windows"}}.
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
  for (std::size_t i = 0; i < kTableCount; ++i)
    if (table_name(static_cast<Table>(i)) == name) return static_cast<Table>(i);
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
  // The writes run whatever the keeper would say of the files: at the open they are its own, and
  // at a stop under another file's path the open database is the one written.
  struct Unchecked {
    Conn& c;
    explicit Unchecked(Conn& conn) : c(conn) { c.unchecked = true; }
    ~Unchecked() { c.unchecked = false; }
  } unchecked(c);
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
      if (auto put_op = op.find("put"); put_op != op.end() && put_op->is_string() && op.contains("record")) {
        std::optional<std::string> parent;
        if (op["parent"].is_string()) parent = op["parent"].get<std::string>();
        if (auto table = table_named(put_op->get<std::string>()))
          done = put(*table, op["record"], parent ? std::optional<std::string_view>(*parent) : std::nullopt);
      } else if (auto resume = op.find("resume"); resume != op.end()) {
        done = set_resume(text_member(*resume, "owner"), text_member(*resume, "engine"), text_member(*resume, "id"));
      } else if (auto usage = op.find("usage"); usage != op.end() && (*usage)["tokens"].is_number_unsigned()) {
        std::string at = text_member(*usage, "at");
        done = record_usage(text_member(*usage, "engine"), (*usage)["tokens"].get<std::uint64_t>(), at);
      } else if (auto limits = op.find("limits"); limits != op.end()) {
        done = set_limits(text_member(*limits, "engine"), (*limits)["windows"]);
      }
    } catch (const std::exception&) {
    }
    if (!done) ++skipped;
  }
  if (auto committed = c.exec("COMMIT"); !committed) {
    (void)c.exec("ROLLBACK");
    // The records kept in memory by the writes above were rolled back with them.
    for (auto& kept : stored_) kept.clear();
    for (auto& array : arrays_) array.reset();
    return committed;
  }
  if (skipped > 0)
    logging::error(kTarget, std::to_string(skipped) + " of the writes refused before the last stop no longer fit and were skipped");
  return {};
}

}  // namespace server
