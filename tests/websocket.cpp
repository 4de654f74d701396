#include "websocket.hpp"

#include <sys/socket.h>
#include <sys/time.h>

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
  if (ec && status_ == 101) status_ = 0;
  impl_->ws.read_message_max(64 * 1024 * 1024);
}

WebSocket::~WebSocket() {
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

std::optional<std::string> WebSocket::next(std::chrono::milliseconds wait) {
  if (ended_ || status_ != 101) return std::nullopt;
  auto& socket = beast::get_lowest_layer(impl_->ws);
  timeval tv{};
  tv.tv_sec = wait.count() / 1000;
  tv.tv_usec = (wait.count() % 1000) * 1000;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    impl_->ws.read(buffer, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return std::nullopt;
    if (ec) {
      ended_ = true;
      return std::nullopt;
    }
    if (impl_->ws.got_text()) return beast::buffers_to_string(buffer.data());
  }
}

bool read_until(WebSocket& ws, const std::function<bool(const nlohmann::json&)>& done, std::string* out) {
  for (;;) {
    auto text = ws.next();
    if (!text) return false;
    auto frame = nlohmann::json::parse(*text);
    if (out && frame["t"] == "o") *out += frame["d"].get<std::string>();
    if (done(frame)) return true;
  }
}

}  // namespace test
