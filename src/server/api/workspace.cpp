/*
 * Resolves what a workspace route needs before its own work: the folder from the stored record and
 * the members of the query string. file_target joins the two, taking the query from file_query and
 * the folder from workspace_root, and returns a ready response when either fails.
 */
#include "server/api/workspace.hpp"

#include <utility>

#include "server/api/answer.hpp"
#include "server/core/text.hpp"
#include "server/state/state.hpp"

namespace server::api {

Result<std::filesystem::path> workspace_root(const State& state, std::string_view id) {
  Result<nlohmann::json> record = [&] {
    auto inner = state.lock();
    return inner->db.get(Table::workspaces, id);
  }();
  if (!record) return fail(std::move(record.error()));
  return std::filesystem::path(std::string(string(*record, "path")));
}

std::optional<std::optional<std::uint64_t>> unsigned_query(std::string_view query, std::string_view name,
                                                           std::uint64_t max) {
  std::optional<std::uint64_t> value;
  for (auto& [raw_key, raw_value] : http::parse_query(query)) {
    if (text::lossy_utf8(raw_key) != name) continue;
    auto number = text::parse_unsigned(raw_value, max);
    // A repeat is refused even when it agrees: "staged=1&staged=1" gives none at the second
    // member.
    if (value || !number) return std::nullopt;
    value = *number;
  }
  return value;
}

std::optional<std::uint8_t> u8_query(std::string_view query, std::string_view name) {
  auto value = unsigned_query(query, name, 255);
  if (!value) return std::nullopt;
  // The limit of 255 makes the cast lossless.
  return static_cast<std::uint8_t>(value->value_or(0));
}

http::Response bad_query() { return http::Response::text(400, "Failed to deserialize query string"); }

std::optional<FileQuery> file_query(const http::Request& request) {
  FileQuery query;
  bool seen_path = false;
  for (auto& [raw_key, raw_value] : http::parse_query(request.query)) {
    if (text::lossy_utf8(raw_key) != "path") continue;
    // The flag, not an empty path, marks the first "path", so "path=&path=a" is still refused as a
    // repeat.
    if (std::exchange(seen_path, true)) return std::nullopt;
    query.path = text::lossy_utf8(raw_value);
  }
  auto staged = u8_query(request.query, "staged");
  if (!staged) return std::nullopt;
  query.staged = *staged;
  return query;
}

std::expected<FileTarget, http::Response> file_target(const State& state, const http::Request& request) {
  // The query is judged first, so a malformed one is answered without taking the state's lock.
  auto query = file_query(request);
  if (!query) return std::unexpected(bad_query());
  auto folder = workspace_root(state, request.param("id"));
  if (!folder) return std::unexpected(error_response(folder.error()));
  return FileTarget{std::move(*folder), std::move(*query)};
}

}  // namespace server::api
