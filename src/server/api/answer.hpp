// The answers of route handlers: the error form, JSON answers, and work run on the blocking pool.
#pragma once
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "server/api/body.hpp"
#include "server/core/error.hpp"
#include "server/core/runtime.hpp"
#include "server/http/router.hpp"
#include "server/state/state.hpp"

namespace server::api {

// The common error form of an ApiError.
http::Response error_response(const server::ApiError& error);
// 200 with the JSON value, or the error form.
http::Response answer(const server::Result<nlohmann::json>& result);
// 204 with an empty body, or the error form.
http::Response no_content(const server::Status& status);

// The handler of a route whose request carries a JSON body: the body is read first (`Body::read`)
// and a bad one answered with its error; `run(request, body)` then gives the answer. `run` returns
// an awaitable answer and lives as long as the handler.
template <class Run>
http::Handler body_route(Run run) {
  return [run = std::move(run)](http::Request& request) -> asio::awaitable<http::Response> {
    auto body = Body::read(request);
    if (!body) co_return error_response(body.error());
    auto answering = run(request, std::move(*body));
    co_return co_await std::move(answering);
  };
}

// The handler of a route that writes records: `handler` runs once the store takes a write
// (`State::writable`), and the request is answered 503 without it when another program kept the
// database locked for the whole busy timeout.
http::Handler writing(const State& state, http::Handler handler);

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
    result.emplace(server::fail(server::ApiError::failure(e)));
  } catch (...) {
    result.emplace(server::fail(server::ApiError::failure("the blocking task failed")));
  }
  co_return std::move(*result);
}

// `on_pool(f)` under a permit of a kind of slow work (see runtime::Slow).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(runtime::Slow kind, F f) {
  auto permit = runtime::slow_permits(kind).lock();
  auto guard = co_await std::move(permit);
  auto pending = on_pool(std::move(f));
  co_return co_await std::move(pending);
}

}  // namespace server::api
