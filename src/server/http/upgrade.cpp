/*
 * Checks the opening request of a WebSocket connection and gives either the response that refuses
 * it or no value, which means the handshake may go on. The checks run from the general form of the
 * request to the key and then the version, so 426 is answered only when everything else is in
 * order.
 */
#include "server/http/upgrade.hpp"

#include <string_view>

#include <boost/beast/http/rfc7230.hpp>

namespace http {

namespace bhttp = boost::beast::http;

namespace {

// Whether `key` is the base64 of exactly 16 bytes: 22 digits of the standard alphabet, the last
// of which carries no bits beyond the 128, then "==".
bool sixteen_byte_key(std::string_view key) {
  constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (std::size_t i = 0; i < 22; ++i) {
    auto value = kDigits.find(key[i]);
    if (value == std::string_view::npos) return false;
    // 22 digits carry 132 bits, four more than 16 bytes need, so the low four of the last must be
    // zero: "Q" (16) passes, "R" (17) does not.
    if (i == 21 && (value & 0x0F) != 0) return false;
  }
  return true;
}

bool has_token(const bhttp::request<bhttp::string_body>& req, bhttp::field name, std::string_view token) {
  auto it = req.find(name);
  // The header is read as a comma-separated list without regard to case, so "keep-alive, Upgrade"
  // contains "upgrade".
  return it != req.end() && bhttp::token_list{it->value()}.exists(token);
}

}  // namespace

std::optional<Response> refuse_handshake(const UpgradeRequest* upgrade) {
  if (!upgrade) return Response::error(400);
  const auto& req = upgrade->request;
  if (req.version() != 11 || req.method() != bhttp::verb::get || req.count(bhttp::field::host) != 1 ||
      !has_token(req, bhttp::field::connection, "upgrade") || !has_token(req, bhttp::field::upgrade, "websocket"))
    return Response::error(400);
  if (req.count(bhttp::field::sec_websocket_key) != 1 || !sixteen_byte_key(req[bhttp::field::sec_websocket_key]) ||
      req.count(bhttp::field::sec_websocket_version) == 0)
    return Response::error(400);
  // A missing version was refused with 400 above; one sent twice gets 426, like a different one.
  if (req.count(bhttp::field::sec_websocket_version) != 1 || req[bhttp::field::sec_websocket_version] != "13") {
    auto refusal = Response::error(426);
    refusal.set_header("sec-websocket-version", "13");
    return refusal;
  }
  return std::nullopt;
}

}  // namespace http
