// Our thin HTTP layer over Beast, second half: the server loop that accepts connections, reads
// each request, answers it through a handler and writes the answer.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/core/runtime.hpp"
#include "server/http/router.hpp"

namespace http {

// Who may talk to the server: decides per connection from the peer and local endpoints.
using PeerCheck = std::function<bool(const asio::ip::tcp::endpoint& peer, const asio::ip::tcp::endpoint& local)>;

// Every deadline of the server loop and its connection cap, in one place. Upgraded sockets are
// not bound by them: they keep their own rules; event streams keep only the write stall.
struct Limits {
  using Duration = std::chrono::steady_clock::duration;
  // A request head must have arrived whole within this time of its first byte, however it
  // trickles in.
  Duration head = std::chrono::seconds(30);
  // A request body must have arrived whole within this time of the end of its head, however it
  // trickles in.
  Duration body = std::chrono::seconds(30);
  // An answer or event-stream write that moves no byte for this long ends its connection.
  Duration stall = std::chrono::seconds(30);
  // A connection that sends nothing for this long before a request (new or kept alive) is closed.
  Duration idle = std::chrono::seconds(60);
  // Once the stop has begun, a request whose body moves no byte for this long is answered 503
  // without it (and without running), and an answer write that moves none for this long ends
  // its connection.
  Duration stop_grace = std::chrono::seconds(5);
  // How many connections may be open at once; a connection beyond them is answered 503 and
  // closed. 0 takes connection_cap() of the process's descriptor limit when serving starts.
  std::size_t max_connections = 0;
};

// The connection cap for a soft descriptor limit: a quarter of it, so that the files, pipes and
// child processes of the requests of every open connection still find descriptors; at least 16
// and at most 16,384.
std::size_t connection_cap(std::uint64_t descriptor_limit);

// The soft descriptor limit in force; an unlimited one counts as 2^20.
std::uint64_t soft_descriptor_limit();

// Raises the process's soft descriptor limit to its hard limit; answers the soft limit in force
// afterwards (the former one when the raise is refused).
std::uint64_t raise_descriptor_limit();

// The reactor behind `ex` makes a record for each descriptor it watches and keeps it for its whole
// life, for the next descriptor to take. Made one by one during a flood of connections, each
// record sits among that flood's short-lived memory and keeps a page of it in use once the flood
// is over; made here in one burst before any flood, the records for `count` sockets lie together.
// Call it once per reactor, with the most sockets it may watch at once.
void reserve_descriptor_records(asio::any_io_executor ex, std::size_t count);

// Serves HTTP/1.1 on the listener until `shutdown` is cancelled. Then it stops accepting, closes
// every connection whose request head has not arrived whole, answers each request whose head has
// arrived: one whose body then moves nothing for the stop grace with 503 "Server is stopping" in
// the error form, without running it. It ends a connection whose answer write moves nothing for
// the stop grace, and waits until all counted connections have closed. A connection refused by `peer_ok` is
// checked as it is accepted: it is answered with `refused`'s answer (given an empty request) as
// far as its socket takes it at once and closed, never read and never counted under the cap. A
// request the parser refuses is answered in the error form before its connection closes: 414 for
// a target too long, 431 for headers too long, 400 otherwise.
asio::awaitable<void> serve(asio::ip::tcp::acceptor& acceptor, Handler handler, runtime::Token shutdown,
                            PeerCheck peer_ok, Handler refused, Limits limits = {});

}  // namespace http
