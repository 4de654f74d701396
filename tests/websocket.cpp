/*
 * Drives a Beast WebSocket stream over a plain TCP socket and builds the raw bytes of an upgrade
 * request and a text frame. Connecting, the handshake and sending block, while reading and closing
 * are asynchronous operations on the object's own io_context, run only inside next and close so
 * that both can stop at a deadline. Those two return at once unless the handshake left status_ at
 * 101 and ended_ is still false. read_until repeats next and parses each message as JSON.
 */
#include "websocket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

struct WebSocket::Impl {
  boost::asio::io_context io;
  // Declared after io because the stream uses it: members are destroyed in reverse order, so the
  // stream goes first.
  websocket::stream<tcp::socket> ws{io};
};

WebSocket::WebSocket(unsigned short port, const std::string& target,
                     std::vector<std::pair<std::string, std::string>> headers)
    : impl_(std::make_unique<Impl>()) {
  beast::error_code ec;
  auto& socket = beast::get_lowest_layer(impl_->ws);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return;
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type res;
  impl_->ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  status_ = static_cast<int>(res.result_int());
  body_ = res.body();
  // A 101 answer can still fail the handshake's checks, such as a wrong accept key; it then counts
  // as no upgrade.
  if (ec && status_ == 101) status_ = 0;
  impl_->ws.read_message_max(64 * 1024 * 1024);
}

WebSocket::~WebSocket() {
  // A moved-from object has no impl_.
  if (!impl_) return;
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).close(ec);
}

WebSocket::WebSocket(WebSocket&&) noexcept = default;

bool WebSocket::send(const std::string& text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(boost::asio::buffer(text), ec);
  return !ec;
}

// The wait runs on the client's own context rather than as a socket receive timeout: a receive
// with a timeout fails with EINTR whenever a signal wakes the thread (a child's SIGCHLD does,
// while a thread that blocks it started that child), which would read as the end of the
// connection.
std::optional<std::string> WebSocket::next(std::chrono::milliseconds wait) {
  if (ended_ || status_ != 101) return std::nullopt;
  // Set once for the whole call, so skipped binary messages do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    beast::flat_buffer buffer;
    std::optional<beast::error_code> read;
    // The handler writes to locals by reference, so it must have run before this iteration's
    // buffer and read go away.
    impl_->ws.async_read(buffer, [&](beast::error_code ec, std::size_t) { read = ec; });
    // A context that ran out of work stays stopped, and run_until would return immediately without
    // this.
    impl_->io.restart();
    impl_->io.run_until(deadline);
    if (!read) {
      // Nothing in time: the read is given up with the socket.
      beast::error_code ignored;
      // Closing cancels the pending read; the run below then delivers its handler while the locals
      // still exist. ended_ stays false, which tells a timeout from an ended connection.
      beast::get_lowest_layer(impl_->ws).close(ignored);
      impl_->io.restart();
      impl_->io.run();
      return std::nullopt;
    }
    if (*read) {
      ended_ = true;
      return std::nullopt;
    }
    if (impl_->ws.got_text()) return beast::buffers_to_string(buffer.data());
  }
}

bool WebSocket::close(std::chrono::milliseconds wait) {
  if (ended_ || status_ != 101) return false;
  std::optional<beast::error_code> closed;
  impl_->ws.async_close(websocket::close_code::normal, [&](beast::error_code ec) { closed = ec; });
  impl_->io.restart();
  impl_->io.run_until(std::chrono::steady_clock::now() + wait);
  ended_ = true;
  beast::error_code ignored;
  beast::get_lowest_layer(impl_->ws).close(ignored);
  impl_->io.restart();
  impl_->io.run();
  // After a timeout the handler has run with the cancellation error, so closed is set but the
  // result is false.
  return closed && !*closed;
}

void WebSocket::reset() {
  ended_ = true;
  auto& socket = beast::get_lowest_layer(impl_->ws);
  beast::error_code ignored;
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of the normal
  // shutdown.
  socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

std::string handshake_request(unsigned short port, const std::string& target, const std::string& extra) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n" +
         extra + "\r\n";
}

std::string client_frame(std::string_view text) {
  std::string frame(1, '\x81');  // final, text
  const std::size_t size = text.size();
  // The high bit marks the frame as masked. A size of 5 gives 0x85; 300 gives 0xFE, then 0x01
  // 0x2C, high byte first.
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else if (size <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
  }
  const char mask[4] = {'\x37', '\xfa', '\x21', '\x3d'};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < size; ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  return frame;
}

bool read_until(WebSocket& ws, const std::function<bool(const nlohmann::json&)>& done, std::string* out) {
  for (;;) {
    // Each message gets the full default wait, so the loop as a whole has no deadline.
    auto text = ws.next();
    if (!text) return false;
    // Throws when the text is not valid JSON.
    auto frame = nlohmann::json::parse(*text);
    if (out && frame["t"] == "o") *out += frame["d"].get<std::string>();
    if (done(frame)) return true;
  }
}

}  // namespace test
