#include "server/api/workspace.hpp"

#include <charconv>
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
  std::string_view rest = request.query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = text::lossy_utf8(http::percent_decode(pair.substr(0, eq), true));
    auto value = eq == std::string_view::npos ? std::string()
                                              : text::lossy_utf8(http::percent_decode(pair.substr(eq + 1), true));
    if (key == "path") {
      if (std::exchange(seen_path, true)) return std::nullopt;
      query.path = std::move(value);
    } else if (key == "staged") {
      if (std::exchange(seen_staged, true)) return std::nullopt;
      std::string_view digits = value;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      unsigned number = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || number > 255)
        return std::nullopt;
      query.staged = static_cast<std::uint8_t>(number);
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
