// Project folder suggestions: folders one level below the usual project roots of the home
// folder that look like projects, leaving out the stored workspaces, newest first.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace server::workspaces {

// The most suggestions one answer holds.
inline constexpr std::size_t kSuggestionLimit = 40;

// Scans the roots below `home` and answers the suggestions {isRepo, modifiedAt, name, path},
// newest first, at most kSuggestionLimit. `known` are the stored workspace folders. Never fails: every
// problem only leaves something out.
std::vector<nlohmann::json> discover(const std::filesystem::path& home, const std::vector<std::string>& known);

}  // namespace server::workspaces
