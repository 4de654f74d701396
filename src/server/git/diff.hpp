// The diff of one workspace file, staged or not, tracked or new, bounded to 1 MiB.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "server/core/error.hpp"

namespace server::git {

// The diff of the workspace-relative `path` in the folder `root`: with `staged` 1 the staged
// changes, with 0 those of the working tree; a file git does not track (and `staged` 0) is shown
// whole as new. The path is confined first (its refusals answer as `paths::resolve` does); an
// empty path answers 400 "Missing path". Runs git synchronously through the bounded diff.
Result<std::string> file_diff(const std::filesystem::path& root, const std::string& path, std::uint8_t staged);

}  // namespace server::git
