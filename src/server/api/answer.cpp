/*
 * Maps results to HTTP responses, an error keeping its own status and message, and wraps handlers
 * that need a writable store.
 */
#include "server/api/answer.hpp"

namespace server::api {

http::Response error_response(const server::ApiError& error) {
  return http::Response::json(error.status, {{"error", error.message}});
}

http::Response answer(const server::Result<nlohmann::json>& result) {
  if (!result) return error_response(result.error());
  return http::Response::json(200, *result);
}

http::Response no_content(const server::Status& status) {
  if (!status) return error_response(status.error());
  return http::Response::empty(204);
}

http::Handler writing(const State& state, http::Handler handler) {
  // The coroutine reads `state` and `handler` from the closure, so the returned handler must
  // outlive every answer still in progress.
  return [state, handler = std::move(handler)](http::Request& request) -> asio::awaitable<http::Response> {
    auto waiting = state.writable();
    if (auto free = co_await std::move(waiting); !free) co_return error_response(free.error());
    auto answering = handler(request);
    co_return co_await std::move(answering);
  };
}

}  // namespace server::api
