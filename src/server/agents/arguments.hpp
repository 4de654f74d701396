// The command line of a thread turn: the one non-interactive run of `claude` or `codex` with its
// JSON-lines output switched on.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/core/process.hpp"

namespace server::agents {

struct Turn;

// The arguments after the program name. The thread's "engine" of exactly "claude" gives the
// stream-json form; any other the codex exec form. The prompt is always the last argument, right
// after "--". `effort_flag` (claude offers "--effort") only counts for claude.
std::vector<std::string> arguments(const nlohmann::json& thread, const std::string& prompt,
                                   const std::optional<std::string>& resume, const std::vector<std::string>& allowed,
                                   bool effort_flag);

// The turn's process: `program` with the turn's arguments, in the workspace's "path", in a new
// process group of its own, standard input on the null device and both outputs on pipes, with
// the server's environment less the inherited agent variables and PATH set to `path`.
process::Command turn_command(const Turn& turn, const std::filesystem::path& program, const std::string& path,
                              bool effort_flag);

}  // namespace server::agents
