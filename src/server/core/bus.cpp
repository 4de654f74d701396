#include "server/core/bus.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace bus {

struct Doorbell::Impl {
  explicit Impl(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Doorbell::Doorbell(asio::any_io_executor executor)
    : executor_(std::move(executor)), impl_(std::make_unique<Impl>(executor_)) {}

Doorbell::~Doorbell() = default;

void Doorbell::ring() {
  // A full channel already holds a ring, which is all a waiter needs.
  impl_->channel.try_send(boost::system::error_code{});
}

asio::awaitable<void> Doorbell::wait() {
  boost::system::error_code ec;
  co_await impl_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // A cancelled receive leaves the channel refusing every later send: start it afresh, so
    // that the bell rings for the next wait. A ring that came meanwhile is dropped with it; a
    // waiter looks at what it waits for before it waits again.
    impl_->channel.reset();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace bus
