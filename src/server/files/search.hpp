// The workspace file search: the first entries of a workspace folder whose match text holds the
// search text, case-insensitively.
//
// The match text of an entry is the workspace's name, "/", the entry's path relative to the
// folder ("/" between components, invalid UTF-8 replaced by U+FFFD) and one more "/" for a
// folder. The walk is the ignore-aware one of "server/files/walk.hpp"; only regular files and
// folders are considered, and the walk stops at the last wanted match.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/core/error.hpp"

namespace server::files {

inline constexpr std::size_t kMaxQueryBytes = 1024;
inline constexpr std::size_t kMaxMatches = 8;

// 400 "Search query too long" for a search text over 1,024 bytes. The route checks this before
// it looks the workspace up.
server::Status check_search_query(std::string_view query);

// The match texts of the first `limit` matching entries of `root` in walk order. `label` is the
// workspace's name, `query` the search text as sent (lower-cased here with the full Unicode
// mapping; the empty text matches every entry). A root that cannot be read gives no matches.
std::vector<std::string> search(std::string_view root, std::string_view label, std::string_view query,
                              std::size_t limit = kMaxMatches);

// The answer of GET "/workspaces/{id}/files": a JSON array of at most eight match texts.
// Blocking; the route runs it on the blocking pool. Fails with 400 "Search query too long" or
// with 500 "Internal server error" when the search itself fails.
server::Result<nlohmann::json> search_answer(std::string_view root, std::string_view label, std::string_view query);

// The same for a workspace record: the root is its "path" and the label its "name", each the
// empty text when missing or not text.
server::Result<nlohmann::json> search_answer(const nlohmann::json& workspace, std::string_view query);

}  // namespace server::files
