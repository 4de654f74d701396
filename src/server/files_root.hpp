// The folder of a workspace, as its record stores it.
#pragma once
#include <filesystem>
#include <string_view>

#include "server/error.hpp"

namespace server {
class State;
}

namespace files {

// The "path" member of workspace `id`, unchanged (empty when it is missing or not text). Reads
// the record under the `Inner` lock and releases it before returning. A missing workspace
// answers 404 "Not found".
server::Result<std::filesystem::path> root(const server::State& state, std::string_view id);

}  // namespace files
