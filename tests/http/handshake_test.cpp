// The opening handshake of the terminal WebSocket through the running server: what is refused,
// with which status, and that every refusal is in the error form of every other answer.
#include <gtest/gtest.h>

#include <string>

#include "../code/panes_fixture.hpp"
#include "websocket.hpp"

namespace {

using namespace panes_test;

// Builds the handshake requests for one existing pane as raw bytes, sends them in turn and
// compares status, content type and JSON error. The pane and the good key stay the same
// throughout, so a refusal comes from the one thing its case changes.
TEST(WebSocketHandshake, RefusalsAreJsonErrorsAndOnlyASixteenByteKeyIsAccepted) {
  Panes p;
  std::string id = p.make({{"kind", "shell"}})["pane"]["id"];
  test::Client client(p.server->port());
  const std::string good_key = "dGhlIHNhbXBsZSBub25jZQ==";
  auto handshake = [&](const std::string& method, const std::string& key, const std::string& version,
                       const std::string& extra = "") {
    // Connection and Upgrade are fixed here, so the case without an upgrade token is written out
    // by hand.
    std::string bytes = method + " /panes/" + id + "/terminal HTTP/1.1\r\nHost: " + client.host() +
                        "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
    // An empty key or version leaves the whole header line out instead of sending an empty value.
    if (!key.empty()) bytes += "Sec-WebSocket-Key: " + key + "\r\n";
    if (!version.empty()) bytes += "Sec-WebSocket-Version: " + version + "\r\n";
    return bytes + extra + "\r\n";
  };
  // Base64 turns four characters into three bytes: 20 characters give 15 bytes, and 24 with one
  // "=" give 17. In "ZR==" the R sets a bit beyond the sixteenth byte that must be zero; the good
  // key has Q there.
  struct Case {
    std::string name, bytes;
    int status;
    std::string error;
  } cases[] = {
      {"short key", handshake("GET", "abc", "13"), 400, "Bad Request"},
      {"key of 15 bytes", handshake("GET", "dGhlIHNhbXBsZSBub25j", "13"), 400, "Bad Request"},
      {"key of 17 bytes", handshake("GET", "dGhlIHNhbXBsZSBub25jZTE=", "13"), 400, "Bad Request"},
      {"key outside the alphabet", handshake("GET", "dGhlIHNhbXBsZSBub25jZ*==", "13"), 400, "Bad Request"},
      {"key with bits past 16 bytes", handshake("GET", "dGhlIHNhbXBsZSBub25jZR==", "13"), 400, "Bad Request"},
      {"no key", handshake("GET", "", "13"), 400, "Bad Request"},
      {"two keys", handshake("GET", good_key, "13", "Sec-WebSocket-Key: " + good_key + "\r\n"), 400, "Bad Request"},
      {"no version", handshake("GET", good_key, ""), 400, "Bad Request"},
      {"version 8", handshake("GET", good_key, "8"), 426, "Upgrade Required"},
      {"POST", handshake("POST", good_key, "13"), 405, "Method Not Allowed"},
      {"no upgrade token",
       "GET /panes/" + id + "/terminal HTTP/1.1\r\nHost: " + client.host() +
           "\r\nConnection: keep-alive\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + good_key +
           "\r\nSec-WebSocket-Version: 13\r\n\r\n",
       400, "Bad Request"},
  };
  for (auto& c : cases) {
    auto res = client.raw(c.bytes);
    EXPECT_EQ(res.status, c.status) << c.name << "\n" << res.body;
    EXPECT_EQ(res.header("content-type"), "application/json") << c.name;
    // With exceptions off, a body that is not JSON fails this comparison instead of throwing.
    EXPECT_EQ(Json::parse(res.body, nullptr, false), (Json{{"error", c.error}})) << c.name << "\n" << res.body;
    if (c.status == 426) EXPECT_EQ(res.header("sec-websocket-version"), "13");
  }
  // A client's random key opens the socket.
  test::WebSocket opened(p.server->port(), "/panes/" + id + "/terminal");
  // The same pane opens here, so the refusals above were not caused by its path.
  EXPECT_EQ(opened.status(), 101);
}

}  // namespace
