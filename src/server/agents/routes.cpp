// The engine list, the token-usage report and the local user.
#include "server/agents/routes.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/paths.hpp"
#include "server/agents/engines.hpp"
#include "server/agents/git_message.hpp"
#include "server/agents/limits.hpp"
#include "server/api/answer.hpp"
#include "server/api/workspace.hpp"
#include "server/core/clock.hpp"
#include "server/core/engine_table.hpp"
#include "server/core/text.hpp"
#include "server/state/state.hpp"

namespace server::agents {

namespace {

constexpr double kDefaultBudget = 50'000'000;

// The weekly token budget: CORVELANE_WEEKLY_TOKEN_LIMIT when the whole value is a finite decimal
// number above 0 (sign, fraction and exponent allowed, no white space); 50,000,000 otherwise.
double weekly_budget() {
  const char* raw = std::getenv("CORVELANE_WEEKLY_TOKEN_LIMIT");
  if (!raw) return kDefaultBudget;
  std::string_view value(raw);
  if (value.empty() || !::text::valid_utf8(value)) return kDefaultBudget;
  // from_chars takes a leading minus but no plus.
  if (value.front() == '+') {
    value.remove_prefix(1);
    if (value.empty() || value.front() == '+' || value.front() == '-') return kDefaultBudget;
  }
  double number = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number, std::chars_format::general);
  if (ec != std::errc() || end != value.data() + value.size()) return kDefaultBudget;
  if (!std::isfinite(number) || !(number > 0)) return kDefaultBudget;
  return number;
}

// A window whose "resetsAt" reads as a time at or before `now` has reset; every other one stays.
bool window_open(const Json& window, clock_text::TimePoint now) {
  auto it = window.is_object() ? window.find("resetsAt") : window.end();
  if (!window.is_object() || it == window.end() || !it->is_string()) return true;
  auto resets = clock_text::parse_rfc3339(it->get_ref<const std::string&>());
  return !resets || *resets > now;
}

// The usage summary against the weekly budget, with the rate-limit windows still open: the stored
// claude windows first, then the given codex windows.
Result<Json> usage(const State& state, const std::vector<Json>& codex) {
  double budget = weekly_budget();
  Json summary;
  std::vector<Json> windows;
  {
    auto inner = state.lock();
    auto report = inner->db.usage(budget);
    if (!report) return fail(report.error());
    auto claude = inner->db.limits(engine_table::kClaude);
    if (!claude) return fail(claude.error());
    summary = std::move(*report);
    windows = std::move(*claude);
  }
  windows.insert(windows.end(), codex.begin(), codex.end());
  auto now = std::chrono::system_clock::now();
  Json open = Json::array();
  for (auto& window : windows)
    if (window_open(window, now)) open.push_back(std::move(window));
  if (!open.empty()) summary["limits"] = std::move(open);
  return summary;
}

// How long a forced refresh of GET /engines is waited for.
constexpr auto kForcedWait = std::chrono::seconds(8);

// Whether GET /engines forces a refresh: its query member "refresh" is exactly "1". Nothing for a
// query that cannot be read as a map of texts ("refresh" given twice or not valid UTF-8).
std::optional<bool> refresh_flag(const http::Request& request) {
  std::optional<bool> force;
  for (auto& [key, value] : http::parse_query(request.query)) {
    if (key != "refresh") continue;
    if (force || !::text::valid_utf8(value)) return std::nullopt;
    force = value == "1";
  }
  return force.value_or(false);
}

// GET "/me", GET "/usage", GET "/engines".
void add_user_routes(http::Router& table, const State& state) {
  table.add("GET", "/me", [state](http::Request&) -> asio::awaitable<http::Response> {
    // "home" lets the page write paths under the home folder with "~" (empty without a home).
    auto home = platform::home();
    co_return http::Response::json(
        Json{{"id", "local"}, {"name", state.engines->user}, {"email", ""}, {"home", home ? home->string() : ""}});
  });
  table.add("GET", "/usage", [state](http::Request&) -> asio::awaitable<http::Response> {
    // The codex windows come from the newest session log under the home folder (none without one).
    auto home = platform::home();
    auto read = [home]() -> Result<std::vector<Json>> {
      if (!home) return std::vector<Json>();
      return codex_limits(*home);
    };
    auto codex = co_await api::on_pool(std::move(read));
    if (!codex) co_return api::error_response(codex.error());
    co_return api::answer(usage(state, *codex));
  });
  table.add("GET", "/engines", [state](http::Request& request) -> asio::awaitable<http::Response> {
    auto force = refresh_flag(request);
    if (!force) co_return api::bad_query();
    // The refresh is a task of its own: it runs on when the request stops waiting for it, until
    // the server stops.
    runtime::Token finished;
    auto ex = co_await asio::this_coro::executor;
    auto refresh = Engines::refresh_until_stop(state, *force, false);
    asio::co_spawn(ex, std::move(refresh), [finished](std::exception_ptr, bool) { finished.cancel(); });
    if (*force) {
      auto waiting = runtime::sleep_for(kForcedWait, finished);
      co_await std::move(waiting);
    }
    co_return http::Response::json(state.engines->list());
  });
}

}  // namespace

void add_routes(http::Router& table, const State& state) {
  add_user_routes(table, state);
  add_commit_message_route(table, state);
}

}  // namespace server::agents
