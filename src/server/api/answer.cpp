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

}  // namespace server::api
