/*
 * Looks up the workspace record under the state lock and turns its stored path into a filesystem
 * path, passing on a lookup error.
 */
#include "server/files_root.hpp"

#include "server/server.hpp"

namespace files {

server::Result<std::filesystem::path> root(const server::State& state, std::string_view id) {
  server::Result<nlohmann::json> record = [&] {
    auto inner = state.lock();
    return inner->db.get(server::Table::workspaces, id);
  }();
  if (!record) return server::fail(std::move(record.error()));
  return std::filesystem::path(std::string(server::string(*record, "path")));
}

}  // namespace files
