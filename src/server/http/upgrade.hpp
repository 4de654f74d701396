// The request of a WebSocket upgrade, handed from the connection loop to the socket code. Only
// code that speaks WebSocket includes this header (it brings Beast).
#pragma once
#include <optional>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/http/memory.hpp"
#include "server/http/router.hpp"

namespace http {

struct UpgradeRequest {
  boost::beast::http::request<boost::beast::http::string_body> request;
  // The upgraded connection's count among the connections alive (see memory.hpp): the socket
  // code keeps the request for as long as the socket lives.
  std::optional<Held> held;
  // What the connection read past the request's head: the first frames of a client that did
  // not wait for the answer. The socket code reads them before anything of the socket.
  std::string early = {};
};

// The refusal of a WebSocket handshake, in the error form of every other answer, or none when
// `request` is a valid opening handshake: HTTP/1.1 GET with a Host, "upgrade" among the
// Connection tokens, "websocket" among the Upgrade tokens, one Sec-WebSocket-Key that is the
// base64 of 16 bytes, and one Sec-WebSocket-Version, 13. Another version is 426 naming the one
// served; anything else, and no upgrade request at all, is 400.
std::optional<Response> refuse_handshake(const UpgradeRequest* request);

}  // namespace http
