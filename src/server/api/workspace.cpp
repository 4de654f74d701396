#include "server/api/workspace.hpp"

#include <utility>

#include "server/api/answer.hpp"
#include "server/core/text.hpp"
#include "server/state/state.hpp"

namespace routes {

server::Result<std::filesystem::path> workspace_root(const server::State& state, std::string_view id) {
  server::Result<nlohmann::json> record = [&] {
    auto inner = state.lock();
    return inner->db.get(server::Table::workspaces, id);
  }();
  if (!record) return server::fail(std::move(record.error()));
  return std::filesystem::path(std::string(server::string(*record, "path")));
}

std::optional<FileQuery> file_query(const http::Request& request) {
  FileQuery query;
  bool seen_path = false;
  bool seen_staged = false;
  for (auto& [raw_key, raw_value] : http::parse_query(request.query)) {
    auto key = text::lossy_utf8(raw_key);
    if (key == "path") {
      if (std::exchange(seen_path, true)) return std::nullopt;
      query.path = text::lossy_utf8(raw_value);
    } else if (key == "staged") {
      if (std::exchange(seen_staged, true)) return std::nullopt;
      auto number = text::parse_unsigned(raw_value, 255);
      if (!number) return std::nullopt;
      query.staged = static_cast<std::uint8_t>(*number);
    }
  }
  return query;
}

std::expected<FileTarget, http::Response> file_target(const server::State& state, const http::Request& request) {
  auto query = file_query(request);
  // The framework's answer to a query it cannot read; the loopback guard gives it the common
  // error form.
  if (!query) return std::unexpected(http::Response::text(400, "Failed to deserialize query string"));
  auto folder = workspace_root(state, request.param("id"));
  if (!folder) return std::unexpected(error_response(folder.error()));
  return FileTarget{std::move(*folder), std::move(*query)};
}

}  // namespace routes
