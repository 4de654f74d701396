// Browser panes: whether a web page can be shown inside a frame, and opening an address in the
// default browser.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/api/body.hpp"
#include "server/core/error.hpp"

namespace server {
class State;
}

namespace server::external {

// The address of a request body {"url": text}: an http:// or https:// address, untrimmed.
Result<std::string> page_url(const api::Body& body);

// Why the response headers forbid showing the page in a frame ("Content-Security-Policy:
// frame-ancestors ..." or "X-Frame-Options: ..."), or nothing when they allow it. `headers` are
// (name, value) pairs in the order received.
std::optional<std::string> frame_block(const std::vector<std::pair<std::string, std::string>>& headers);

// Fetches the address and answers {"state": "ok"}, {"state": "unreachable"} or
// {"detail": ..., "state": "blocked"}. Blocks the calling thread for at most about 20 seconds.
Result<nlohmann::json> check_page(const std::string& url);

// Opens the address in the default browser; does nothing in test mode.
Status open_in_browser(const State& state, const std::string& url);

}  // namespace server::external
