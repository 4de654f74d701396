// What routes on a workspace read first: the workspace's folder and the query of its file routes.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/error.hpp"
#include "server/http/router.hpp"

namespace server {
class State;
}

namespace server::api {

// The "path" member of workspace `id`, unchanged (empty when it is missing or not text). Reads
// the record under the `Inner` lock and releases it before returning. A missing workspace
// answers 404 "Not found".
Result<std::filesystem::path> workspace_root(const State& state, std::string_view id);

// The query member `name` as a decimal number from 0 to `max` (`text::parse_unsigned`): an empty
// inner value when absent; none when it is given more than once or is not such a number (the
// caller answers `bad_query`). Names are decoded as form data before they are compared.
std::optional<std::optional<std::uint64_t>> unsigned_query(std::string_view query, std::string_view name,
                                                           std::uint64_t max);

// `unsigned_query` of a number from 0 to 255, 0 when absent.
std::optional<std::uint8_t> u8_query(std::string_view query, std::string_view name);

// The answer to a query string that does not fit its route: 400 "Failed to deserialize query
// string" (plain text; the loopback guard gives it the common error form).
http::Response bad_query();

// The query of the file, image, directory and diff routes: "path" (absent: the empty text, the
// workspace folder) and "staged" (0 to 255, absent: 0). Other members are ignored.
struct FileQuery {
  std::string path;
  std::uint8_t staged = 0;
};
// Reads the query of a request; none when a member is given twice or "staged" is not a number
// from 0 to 255 (the caller answers 400 as the framework does for an unreadable query).
std::optional<FileQuery> file_query(const http::Request& request);

// What a route on a workspace path reads first: the folder of workspace "id" and the query.
struct FileTarget {
  std::filesystem::path root;
  FileQuery query;
};
// The target of a request, or the answer to give instead: 400 "Failed to deserialize query
// string" (plain text, as the framework refuses a query) or the workspace's error form.
std::expected<FileTarget, http::Response> file_target(const State& state, const http::Request& request);

}  // namespace server::api
