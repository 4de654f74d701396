// Our thin HTTP layer over Beast, first half: the request view, the response value and the router
// of method + path pattern. No Beast header is needed to use them; the connection loop
// (connection.hpp) reads requests into them and writes responses from them.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "server/core/fd.hpp"
#include "server/core/runtime.hpp"

namespace http {

using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;  // names in lower case

// The request of a WebSocket upgrade as the HTTP library read it; defined in upgrade.hpp.
struct UpgradeRequest;

// The largest request body that is read (3 MiB).
inline constexpr std::size_t kBodyLimit = 3 * 1024 * 1024;

struct Request {
  std::string method;  // upper case, as sent
  std::string target;  // the raw request target
  std::string path;    // the target up to "?", undecoded
  std::string query;   // the raw text after "?", without it
  Headers headers;
  std::map<std::string, std::string, std::less<>> params;  // path parameters, percent-decoded
  std::string body;
  bool body_too_large = false;  // the body was longer than kBodyLimit and was not read whole
  bool body_unreadable = false;
  // Set by the server for a request that asks to upgrade to WebSocket: the request as read, for
  // the socket code only (see upgrade.hpp).
  std::shared_ptr<UpgradeRequest> upgrade_request;

  // The first header of that name (case-insensitive), as sent.
  std::optional<std::string_view> header(std::string_view name) const;
  // The number of headers of that name.
  std::size_t header_count(std::string_view name) const;
  // A query parameter, percent-decoded ("+" as blank); the first occurrence.
  std::optional<std::string> query_param(std::string_view name) const;
  // A path parameter; empty when absent.
  const std::string& param(std::string_view name) const;
};

// What a streaming answer writes to: each call sends one chunk at once. It returns false when
// the client has gone or the write failed; the stream function should then end.
using StreamWrite = std::function<asio::awaitable<bool>(std::string_view chunk)>;

// An answer body taken from an open file: its first `size` bytes, written in pieces as the client
// takes them, so that no connection holds a large file whole.
struct FileBody {
  server::UniqueFd fd;
  std::uint64_t size = 0;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this text instead of `body`: a text that its keeper shares with every
  // answer that sends it, never copied.
  std::shared_ptr<const std::string> shared;
  // When set, the body comes from this file instead of `body`.
  std::shared_ptr<FileBody> file;

  // A streaming answer (server-sent events): after the status and headers are sent, `stream`
  // runs with the writer and a token that is cancelled when the client goes away.
  std::function<asio::awaitable<void>(StreamWrite write, runtime::Token client_gone)> stream;

  // A protocol upgrade (WebSocket): the server hands the socket over and forgets it; the
  // connection is no longer counted as open.
  std::function<asio::awaitable<void>(asio::ip::tcp::socket socket, std::shared_ptr<UpgradeRequest> request)> upgrade;

  void set_header(std::string name, std::string value);
  void add_header(std::string name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
  void remove_header(std::string_view name);

  static Response json(unsigned status, const Json& value);
  static Response json(const Json& value) { return json(200, value); }
  static Response empty(unsigned status);
  // The error form {"error": <the status's reason phrase>} as application/json.
  static Response error(unsigned status);
  static Response text(unsigned status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  // A body shared with its keeper (see `shared`).
  static Response text(unsigned status, std::shared_ptr<const std::string> body, std::string content_type);
};

using Handler = std::function<asio::awaitable<Response>(Request& request)>;

// The standard reason phrase of a status, or empty when it has none.
std::string_view reason_phrase(unsigned status);
std::string percent_decode(std::string_view s, bool plus_as_space);
// The members of a query string in order, each name and value decoded as form data ("+" as
// blank); empty members are skipped. Decoded bytes are not checked for UTF-8.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// Routes by method and path pattern ("/workspaces/{id}"). Paths match exactly, segment by
// segment; a `{name}` segment matches one non-empty segment. HEAD is served by the GET route of
// its path (the connection then writes no body). A path that matches with another method is
// answered 405; a path that matches nothing goes to the fallback (default 404).
class Router {
 public:
  Router& add(std::string_view methods, std::string pattern, Handler handler);  // "GET" or "GET,POST"
  Router& merge(Router other);
  Router& fallback(Handler handler);
  asio::awaitable<Response> operator()(Request& request) const;
  bool empty() const { return routes_.empty(); }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
  Handler fallback_;
};

}  // namespace http
