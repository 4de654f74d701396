// The watch of a connection's end: a peer that shuts its side or resets the connection wakes it,
// whatever waits unread; data alone does not.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "loopback.hpp"
#include "platform/fd.hpp"
#include "platform/tcp.hpp"

namespace {

using platform::UniqueFd;

// Whether `fd` polls readable within `wait_ms`.
bool readable(int fd, int wait_ms) {
  pollfd in{fd, POLLIN, 0};
  return ::poll(&in, 1, wait_ms) == 1 && (in.revents & POLLIN) != 0;
}

TEST(EndWatch, ThePeersEndWakesItWhateverWaitsUnreadAndDataAloneDoesNot) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = test::loopback_address(0);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  const unsigned short port = ntohs(address.sin_port);

  struct Case {
    std::string name;
    bool shut;   // the peer shuts its sending side after its data
    bool reset;  // the peer resets the connection
    bool woken;
  } cases[] = {
      {"data alone", false, false, false},
      {"data, then the peer's end", true, false, true},
      {"a reset", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd peer(test::connect_loopback(port));
    ASSERT_TRUE(peer);
    UniqueFd own(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(own);
    UniqueFd watch = platform::tcp::end_watch(own.get());
    ASSERT_TRUE(watch);
    const std::string data(10'000, 'd');
    ASSERT_EQ(::send(peer.get(), data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
    EXPECT_FALSE(readable(watch.get(), 200));
    if (c.shut) ::shutdown(peer.get(), SHUT_WR);
    if (c.reset) {
      linger now{1, 0};
      ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
      peer.reset();
    }
    EXPECT_EQ(readable(watch.get(), c.woken ? 5000 : 200), c.woken);
  }
}

}  // namespace
