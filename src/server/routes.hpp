// The route table of the server and the handlers of the records that the core owns.
#pragma once
#include "server/body.hpp"
#include "server/http.hpp"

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

}  // namespace routes
