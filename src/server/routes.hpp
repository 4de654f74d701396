// The route table of the server and the handlers of the records that the core owns.
#pragma once
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "server/body.hpp"
#include "server/error.hpp"
#include "server/http.hpp"
#include "server/runtime.hpp"

namespace server {
class State;
}

namespace routes {

// The finished route table with its layers (body limit, CORS, loopback guard), bound to `state`.
http::Handler router(const server::State& state);

// The common error form of an ApiError.
http::Response error_response(const server::ApiError& error);
// 200 with the JSON value, or the error form.
http::Response answer(const server::Result<nlohmann::json>& result);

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
    result.emplace(server::fail(server::ApiError::internal(e)));
  } catch (...) {
    result.emplace(server::fail(server::ApiError::internal("the blocking task failed")));
  }
  co_return std::move(*result);
}

}  // namespace routes
