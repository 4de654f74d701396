// The request of a WebSocket upgrade, handed from the connection loop to the socket code. Only
// code that speaks WebSocket includes this header (it brings Beast).
#pragma once
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace http {

struct UpgradeRequest {
  boost::beast::http::request<boost::beast::http::string_body> request;
};

}  // namespace http
