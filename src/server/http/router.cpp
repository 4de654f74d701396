/*
 * Picks a handler for a request by method and path, and holds the lookups and builders that work
 * on requests and responses. The path is split at its slashes while still percent-encoded and
 * compared with the routes in the order they were added; only the segments that parameters take
 * are decoded. Those values go into `params` before the handler runs, which is where `param` finds
 * them. The first route that fits both path and method answers, so the order of `add` and `merge`
 * calls matters.
 */
#include "server/http/router.hpp"

#include <boost/beast/http/status.hpp>
#include <boost/container/small_vector.hpp>

#include "server/core/record.hpp"
#include "server/core/text.hpp"

namespace http {

namespace bhttp = boost::beast::http;

namespace {

// Appends the segments of a path to `out`: "/a/b" -> ["a", "b"]; "/" -> [""]; "/a/" -> ["a", ""]
template <class Out>
void split_path(std::string_view path, Out& out) {
  if (path.starts_with('/')) path.remove_prefix(1);
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/')) {
    out.emplace_back(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
  // What follows the last slash is kept even when empty, so "/a/" has two segments and does not
  // match the pattern "/a".
  out.emplace_back(path);
}

// Whether a pattern segment is a `{name}` parameter.
bool is_parameter(std::string_view segment) {
  // "{}" leaves no room for a name and is compared as literal text.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

// The view points into `headers` and holds only until that list changes.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (text::iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::size_t Request::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (auto& [k, v] : headers)
    if (text::iequals(k, name)) ++n;
  return n;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  for (auto& [key, value] : parse_query(query))
    if (key == name) return value;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  // Splitting comes before decoding, so an encoded "&" stays inside its value: "a=1%262&b" gives
  // ("a", "1&2") and ("b", "").
  for (auto pair : text::split(query, '&')) {
    if (pair.empty()) continue;
    // Only the first "=" divides, so "k=x=y" has the value "x=y". Without one, `eq` is npos and
    // the whole member becomes the name.
    auto eq = pair.find('=');
    out.emplace_back(percent_decode(pair.substr(0, eq), true),
                     eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true));
  }
  return out;
}

const std::string& Request::param(std::string_view name) const {
  // The result is a reference, so an absent parameter needs a string that outlives the call.
  static const std::string empty;
  auto it = params.find(name);
  return it == params.end() ? empty : it->second;
}

void Response::set_header(std::string name, std::string value) {
  // Every header of that name goes, whatever its case, so exactly one is left afterwards. This
  // must run before `name` is moved from.
  remove_header(name);
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::add_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (text::iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

void Response::remove_header(std::string_view name) {
  std::erase_if(headers, [&](auto& h) { return text::iequals(h.first, name); });
}

namespace {

// Most answers get a few headers more on their way out; room for them is made once.
constexpr std::size_t kUsualHeaders = 4;

}  // namespace

Response Response::json(unsigned status, const Json& value) {
  Response r;
  r.headers.reserve(kUsualHeaders);
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = server::compact(value);
  return r;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::error(unsigned status) {
  return json(status, Json{{"error", std::string(reason_phrase(status))}});
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
  // The null pointer selects the overload for shared text and leaves `shared` unset, so the text
  // put in `body` is what counts.
  Response r = text(status, std::shared_ptr<const std::string>(), std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::text(unsigned status, std::shared_ptr<const std::string> body, std::string content_type) {
  Response r;
  r.headers.reserve(kUsualHeaders);
  r.status = status;
  r.headers.emplace_back("content-type", std::move(content_type));
  r.shared = std::move(body);
  return r;
}

std::string_view reason_phrase(unsigned status) {
  auto s = bhttp::int_to_status(status);
  // A code that Beast does not know gives an empty phrase, and `error` then sends {"error": ""}.
  if (s == bhttp::status::unknown) return {};
  return std::string_view(bhttp::obsolete_reason(s).data(), bhttp::obsolete_reason(s).size());
}

std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the "%"; otherwise the "%" is copied as it stands, as
    // in "100%" or "%zz". "%2F" gives 2 * 16 + 15 = 47, a slash.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else if (plus_as_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Router& Router::add(std::string_view methods, std::string pattern, Handler handler) {
  std::vector<std::string> segments;
  split_path(pattern, segments);
  // "GET,POST" becomes two routes, each with its own copy of the segments and the handler.
  for (auto method : text::split(methods, ','))
    if (!method.empty()) routes_.push_back(Route{std::string(method), segments, handler});
  return *this;
}

Router& Router::merge(Router other) {
  // Merged routes come after those already here, which therefore win when both fit a request. The
  // other fallback is taken only if none is set.
  for (auto& r : other.routes_) routes_.push_back(std::move(r));
  if (!fallback_ && other.fallback_) fallback_ = std::move(other.fallback_);
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

asio::awaitable<Response> Router::operator()(Request& request) const {
  // The request's segments, held without allocating for the usual depths.
  boost::container::small_vector<std::string_view, 8> segments;
  // The segments are views into `request.path`, which must stay unchanged while they are compared
  // and decoded.
  split_path(request.path, segments);
  bool path_matched = false;
  for (auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    // The literal segments first: a route that does not match decodes nothing.
    bool ok = true;
    for (std::size_t i = 0; i < segments.size() && ok; ++i) {
      const auto& pat = route.segments[i];
      if (is_parameter(pat)) ok = !segments[i].empty();
      else ok = pat == segments[i];
    }
    if (!ok) continue;
    // The search goes on after a wrong method, since a later route may have the same path with the
    // right one.
    path_matched = true;
    // A GET route added before a HEAD route of the same path takes HEAD requests too.
    if (route.method != request.method && !(request.method == "HEAD" && route.method == "GET")) continue;
    // Filled aside, so that a parameter refused with 400 leaves `request.params` untouched.
    std::map<std::string, std::string, std::less<>> params;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& pat = route.segments[i];
      if (!is_parameter(pat)) continue;
      // Decoding after the split keeps "%2F" within its segment: "a%2Fb" arrives as the single
      // value "a/b". "+" stays a plus here, unlike in a query.
      auto value = percent_decode(segments[i], false);
      // A path parameter that does not decode to text cannot be read.
      if (!text::valid_utf8(value)) co_return Response::text(400, "Invalid URL: path parameter is not valid UTF-8");
      params.insert_or_assign(pat.substr(1, pat.size() - 2), std::move(value));
    }
    request.params = std::move(params);
    co_return co_await route.handler(request);
  }
  // A known path with the wrong method ends here and does not reach the fallback.
  if (path_matched) co_return Response::text(405, "Method Not Allowed");
  if (fallback_) co_return co_await fallback_(request);
  co_return Response::text(404, "Not Found");
}

}  // namespace http
