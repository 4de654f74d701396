// Our thin HTTP layer over Beast, second half: the server loop that accepts connections, reads
// each request, answers it through a handler and writes the answer.
#pragma once
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/core/runtime.hpp"
#include "server/http/router.hpp"

namespace http {

// Who may talk to the server: decides per connection from the peer and local endpoints.
using PeerCheck = std::function<bool(const asio::ip::tcp::endpoint& peer, const asio::ip::tcp::endpoint& local)>;

// Serves HTTP/1.1 on the listener until `shutdown` is cancelled. Then it stops accepting, lets
// every open exchange finish, closes idle connections and waits until all counted connections
// have closed. A connection refused by `peer_ok` is answered by `refused` for every request.
asio::awaitable<void> serve(asio::ip::tcp::acceptor& acceptor, Handler handler, runtime::Token shutdown,
                            PeerCheck peer_ok, Handler refused);

}  // namespace http
