// Shared pieces of the workspace git routes (status, diff, staging and commit).
#pragma once
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "server/error.hpp"
#include "server/http.hpp"
#include "server/runtime.hpp"

namespace server {
class State;
}

namespace server::git {

// GET "/workspaces/{id}/git/diff".
void add_diff_route(http::Router& table, const State& state);
// POST "/workspaces/{id}/git/stage", "unstage", "discard" and "commit".
void add_stage_routes(http::Router& table, const State& state);

// Runs `f` (returning a Result) on the blocking pool. A task that throws answers 500 "Internal
// server error" with the cause logged.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(F f) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> result;
  try {
    auto pending = runtime::blocking(std::move(f));
    auto done = co_await std::move(pending);
    result.emplace(std::move(done));
  } catch (const std::exception& e) {
    result.emplace(server::fail(ApiError::internal(e)));
  } catch (...) {
    result.emplace(server::fail(ApiError::internal("the blocking task failed")));
  }
  co_return std::move(*result);
}

}  // namespace server::git
