// The layers around the route table: the loopback guard and CORS for the desktop webview.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "server/core/log.hpp"
#include "server/core/runtime.hpp"
#include "server/http/router.hpp"

namespace server::app {

// The two origins under which the desktop webview serves the interface.
inline constexpr std::array<std::string_view, 2> kAllowedOrigins = {"vantrel://localhost", "http://vantrel.localhost"};

bool allowed_origin(std::string_view origin);
// Is the Host header one of "127.0.0.1:{port}" and "localhost:{port}"?
bool allowed_host(std::string_view host, std::uint16_t port);

// The warning of a request refused for its Host or Origin.
inline constexpr std::string_view kRejectedNonLocal = "Rejected non-local API origin or host";
// The warning of a connection refused because another local user owns its loopback peer.
inline constexpr std::string_view kRefusedOtherUser = "Refused a loopback connection of another local user";
// How often, at most, the refusals of one kind are logged.
inline constexpr std::chrono::minutes kRefusalLogInterval{1};

// The log of one kind of refusal, which any local program or any web page in a browser can repeat
// at will: logged as a `logging::Bounded` warning of `kRefusalLogInterval`, whose count of held
// back refusals is written when the interval ends (a wait on `executor`), or as `stop` is
// cancelled, on the thread that cancels it: a program that ends right after its stop has written
// it. Copies share one count.
class RefusalLog {
 public:
  RefusalLog(std::string_view message, asio::any_io_executor executor, runtime::Token stop);
  // Counts one refusal; when it is held back, arranges the line that will count it.
  void note() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// CORS for the two origins, with credentials. Answers every OPTIONS request itself.
http::Handler cors(http::Handler inner);
// The outermost layer: refuses requests that do not come through the loopback host with the API
// port, or that a page of a foreign origin sent, and turns every non-JSON 4xx answer into the
// common error form. Its refusals are counted in `log` (`kRejectedNonLocal`).
http::Handler local_only(http::Handler inner, RefusalLog log);
// The answer for a refused request or connection, 403 {"error":"Origin or host is not allowed"},
// with the refusal counted in `log`.
http::Response refuse(const RefusalLog& log);
// Decides whether a connection may talk to the server at all: the loopback peer must belong to
// the user who runs the server.
bool same_user_peer(const asio::ip::tcp::endpoint& peer, const asio::ip::tcp::endpoint& local);

// How the owner of a peer's socket is found: asked of the kernel for that one socket, with the
// kernel's tables as the fallback where the query is refused; or read from the tables alone.
enum class OwnerLookup { kernel_query, tables };
// Whether the socket of the loopback peer (`peer` to `local`) belongs to `uid`. True when
// neither the query nor the tables can tell: the Host and Origin guard still applies.
bool peer_owner_matches(const asio::ip::tcp::endpoint& peer, const asio::ip::tcp::endpoint& local, OwnerLookup how,
                        std::uint32_t uid);

}  // namespace server::app
