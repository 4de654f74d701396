// A blocking WebSocket client for tests: opens a socket to the test server, sends text messages
// and reads the server's messages with a deadline.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hang.hpp"

namespace test {

class WebSocket {
 public:
  // Connects to 127.0.0.1:`port` and asks to upgrade `target`. `headers` are added to the
  // handshake (an Origin, for example).
  WebSocket(unsigned short port, const std::string& target,
            std::vector<std::pair<std::string, std::string>> headers = {});
  ~WebSocket();
  WebSocket(WebSocket&&) noexcept;

  // 101 once upgraded, else the status of the answer (0 when there was none).
  int status() const { return status_; }
  // The answer's body when the upgrade was refused.
  const std::string& body() const { return body_; }
  // Sends one text message; false when it could not be written.
  bool send(const std::string& text);
  // The next text message; none when the connection ended or nothing came within `wait`. After
  // a wait that ran out the socket is no longer read.
  std::optional<std::string> next(std::chrono::milliseconds wait = kHang);
  // True once a read found the connection ended (closed by the server or reset).
  bool ended() const { return ended_; }
  // Closes the connection as a page does, with a close frame; true when the server answered it
  // with its own within `wait` (it was still reading), false when the connection had ended.
  bool close(std::chrono::milliseconds wait = kHang);
  // Ends the connection with a reset, as a lost one ends: no close frame, and what the server
  // had not read of it is gone.
  void reset();
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int status_ = 0;
  std::string body_;
  bool ended_ = false;
};

// The opening handshake of `target` on 127.0.0.1:`port` as a client writes it; `extra` is put
// among its header lines (each ending in CRLF).
std::string handshake_request(unsigned short port, const std::string& target, const std::string& extra = "");

// One text message as a client writes it on the wire: a single final frame, masked.
std::string client_frame(std::string_view text);

// Reads terminal frames until one satisfies `done`; the "d" text of every "o" frame read on the
// way, that one included, is appended to `out`. False when the connection ended or a wait ran
// out first.
bool read_until(WebSocket& ws, const std::function<bool(const nlohmann::json&)>& done, std::string* out = nullptr);

}  // namespace test
