// The real server against patient clients that keep a request coming one byte at a time, each
// byte well within the 30 s that a read may wait: the request's whole deadline still cuts them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "loopback.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sends `start`, then one byte every `every` until the server closes the connection or `most`
// has passed; answers how long the connection was held, or none when it was never closed.
std::optional<Clock::duration> drip(unsigned short port, std::string start, std::chrono::milliseconds every,
                                    std::chrono::seconds most) {
  int fd = test::connect_loopback(port);
  if (fd < 0) return std::nullopt;
  ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  auto began = Clock::now();
  std::optional<Clock::duration> held;
  while (Clock::now() - began < most) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(every.count())) > 0) {
      char buf[4096];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) {
        held = Clock::now() - began;
        break;
      }
    }
    if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) {
      held = Clock::now() - began;
      break;
    }
  }
  ::close(fd);
  return held;
}

TEST(PatientClients, DrippingBodiesAndHandshakesAreCutThirtySecondsIn) {
  test::Server server;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string body = "POST /workspaces HTTP/1.1\r\n" + host +
                           "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
  const std::string handshake = "GET /panes/p/terminal HTTP/1.1\r\n" + host +
                                "Connection: Upgrade\r\nUpgrade: websocket\r\nX-Drip: ";
  // A byte every 2 s; each client would go on for 45 s.
  auto dripping_body = std::async(std::launch::async, drip, server.port(), body, 2000ms, 45s);
  auto dripping_handshake = std::async(std::launch::async, drip, server.port(), handshake, 2000ms, 45s);
  for (auto* held : {&dripping_body, &dripping_handshake}) {
    auto got = held->get();
    ASSERT_TRUE(got.has_value());
    EXPECT_GE(*got, 28s);
    EXPECT_LE(*got, 36s);
  }
}

}  // namespace
