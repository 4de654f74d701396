#include "server/external/browser.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "platform/desktop.hpp"
#include "server/agents/engines.hpp"
#include "server/api/answer.hpp"
#include "server/core/text.hpp"
#include "server/external/routes.hpp"
#include "server/state/state.hpp"

namespace server::external {

namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 "
    "Safari/605.1.15";
constexpr long kConnectTimeout = 4;  // seconds: name resolution, TCP connection and TLS handshake
constexpr long kTotalTimeout = 20;   // seconds for the whole request
constexpr long kMaxRedirects = 10;
constexpr std::size_t kDetailSources = 120;

// The values of one response header in order, leaving out values with bytes other than visible
// ASCII and tab.
std::vector<std::string_view> values(const std::vector<std::pair<std::string, std::string>>& headers,
                                     std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers) {
    if (text::iequals(n, name) && text::visible_ascii(v)) out.push_back(v);
  }
  return out;
}

// ---- The shared HTTP client ----------------------------------------------------------------

// One connection, name and TLS-session cache for every page check of the process.
struct Client {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void lock_data(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Client*>(user)->locks.at(data).lock();
}
void unlock_data(CURL*, curl_lock_data data, void* user) { static_cast<Client*>(user)->locks.at(data).unlock(); }

// Built on first use and kept for the life of the process; nothing when libcurl cannot start.
Client* client() {
  static std::once_flag once;
  static Client* shared = nullptr;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
    auto* c = new Client;
    c->share = curl_share_init();
    if (c->share) {
      curl_share_setopt(c->share, CURLSHOPT_LOCKFUNC, lock_data);
      curl_share_setopt(c->share, CURLSHOPT_UNLOCKFUNC, unlock_data);
      curl_share_setopt(c->share, CURLSHOPT_USERDATA, c);
      curl_share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    shared = c;
  });
  return shared;
}

// What one page check learns while the transfer runs.
struct Exchange {
  std::vector<std::pair<std::string, std::string>> headers;  // of the response now being read
  bool connected = false;  // a connection for the current request is up (TLS included)
  bool head = false;       // a complete response head arrived for the current request
  bool aborted = false;    // the check stopped the transfer at the first body byte
  int code = 0;            // the status code of the response now being read
  bool final = false;      // the head of the response that ends the fetch arrived
};

// The status code of a status line ("HTTP/1.1 200 OK", "HTTP/2 200"); 0 when it has none.
int status_code(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int code = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// Whether a complete head ends the fetch: an interim response does not, nor does a redirect
// that is followed.
bool final_head(const Exchange& ex) {
  if (ex.code >= 100 && ex.code < 200) return false;
  if (ex.code >= 300 && ex.code < 400) {
    for (const auto& [name, value] : ex.headers)
      if (text::ascii_lower(name) == "location") return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (an interim one, or the next one after a redirect) starts its head.
    ex->headers.clear();
    ex->head = false;
    ex->code = status_code(line);
  } else if (line == "\r\n" || line == "\n") {
    ex->head = true;
    // After this head, a redirect may need a new connection.
    ex->connected = false;
    // Only the head is waited for: once the final one is complete the transfer stops, so a
    // body that is slow, broken or endless changes nothing.
    if (final_head(*ex)) {
      ex->final = true;
      return 0;
    }
  } else if (!line.empty() && line.front() != ' ' && line.front() != '\t') {
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
      value = text::trim_bytes(value, " \t");
      ex->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
  }
  return size * count;
}

// The body is never read: the first body byte ends the transfer.
std::size_t on_body(char*, std::size_t, std::size_t, void* user) {
  static_cast<Exchange*>(user)->aborted = true;
  return 0;
}

int on_request(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  ex->connected = true;
  ex->head = false;
  ex->code = 0;
  ex->headers.clear();
  return CURL_PREREQFUNC_OK;
}

// Failures that mean no connection could be made.
bool connect_failure(CURLcode rc, const Exchange& ex) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return true;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      // Before the connection for the current request was up (TLS included), these come from
      // connecting: the connect time-out, or a peer that broke off the handshake.
      return !ex.connected;
    default:
      return false;
  }
}

// The address as the fetcher takes it: the white space and control characters that a browser
// drops are dropped, and blanks and other bytes that cannot stand in an address are
// percent-encoded after the host part. The host part is left as written.
std::string prepare(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string out;
  auto scheme_end = url.find("://");
  std::size_t authority_end = url.find_first_of("/?#", scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
  for (std::size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (authority_end != std::string_view::npos && i >= authority_end && (c <= 0x20 || c >= 0x7f)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

nlohmann::json state_only(const char* state) { return nlohmann::json{{"state", state}}; }

}  // namespace

Result<std::string> page_url(const api::Body& body) {
  if (auto ok = api::fields(body, {"url"}); !ok) return fail(ok.error());
  auto url = api::text(body, "url", 8192);
  if (!url) return fail(url.error());
  if (!url->starts_with("http://") && !url->starts_with("https://")) {
    return fail(ApiError::bad("URL must use http or https"));
  }
  return url;
}

std::optional<std::string> frame_block(const std::vector<std::pair<std::string, std::string>>& headers) {
  bool framing_allowed = false;
  for (auto value : values(headers, "content-security-policy")) {
    for (auto policy : text::split(value, ',')) {
      for (auto directive : text::split(policy, ';')) {
        auto parts = text::words(directive);
        if (parts.empty() || !text::iequals(parts.front(), "frame-ancestors")) continue;
        bool star = false;
        std::string sources;
        for (std::size_t i = 1; i < parts.size(); ++i) {
          if (parts[i] == "*") star = true;
          if (i > 1) sources += ' ';
          sources += parts[i];
        }
        if (star) {
          framing_allowed = true;
          continue;
        }
        if (sources.size() > kDetailSources) sources.resize(kDetailSources);
        return "Content-Security-Policy: frame-ancestors " + sources;
      }
    }
  }
  if (framing_allowed) return std::nullopt;
  for (auto value : values(headers, "x-frame-options")) {
    for (auto piece : text::split(value, ',')) {
      auto option = text::trim_bytes(piece, " \t");
      if (text::iequals(option, "deny") || text::iequals(option, "sameorigin")) return "X-Frame-Options: " + text::ascii_upper(option);
    }
  }
  return std::nullopt;
}

Result<nlohmann::json> check_page(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> address(curl_url(), curl_url_cleanup);
  Client* shared = client();
  if (!shared || !address) return fail(ApiError::failure("The HTTP client could not be started"));
  auto prepared = prepare(url);
  if (curl_url_set(address.get(), CURLUPART_URL, prepared.c_str(), 0) != CURLUE_OK) {
    return fail(ApiError::bad("Invalid url"));
  }
  char* host = nullptr;
  bool has_host = curl_url_get(address.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  curl_free(host);
  if (!has_host) return fail(ApiError::bad("Invalid url"));

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return fail(ApiError::failure("The HTTP client could not be started"));
  Exchange ex;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_CURLU, address.get());
  if (shared->share) curl_easy_setopt(h, CURLOPT_SHARE, shared->share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeout);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kTotalTimeout);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Only web pages are fetched, also at the end of a redirect.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_request);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);

  CURLcode rc = curl_easy_perform(h);
  bool answered = ex.final || (ex.head && (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && ex.aborted)));
  if (!answered) return state_only(connect_failure(rc, ex) ? "unreachable" : "ok");
  if (auto detail = frame_block(ex.headers)) return nlohmann::json{{"detail", *detail}, {"state", "blocked"}};
  return state_only("ok");
}

Status open_in_browser(const State& state, const std::string& url) {
  if (state.engines->test_mode) return {};
  auto done = platform::desktop::open_url(url);
  if (!done) return fail(ApiError::failure(done.error().message()));
  return {};
}

void add_browser_routes(http::Router& table, const State& state) {
  table.add("POST", "/browser/check", [](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = api::Body::read(req);
    if (!body) co_return api::error_response(body.error());
    auto url = page_url(*body);
    if (!url) co_return api::error_response(url.error());
    auto work = [url = std::move(*url)] { return check_page(url); };
    auto checked = co_await api::on_pool(runtime::Slow::page, std::move(work));
    co_return api::answer(checked);
  });
  table.add("POST", "/browser/open", [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = api::Body::read(req);
    if (!body) co_return api::error_response(body.error());
    auto url = page_url(*body);
    if (!url) co_return api::error_response(url.error());
    auto done = open_in_browser(state, *url);
    if (!done) co_return api::error_response(done.error());
    co_return http::Response::empty(204);
  });
}

}  // namespace server::external
