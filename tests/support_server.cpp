#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <gtest/gtest.h>

#include "server/agents/engines.hpp"
#include "server/app/serve.hpp"
#include "server/core/runtime.hpp"
#include "support.hpp"
#include "support_impl.hpp"

namespace test {

Server::Server() : Server(Options{}) {}

Server::Server(Options options) : home_("corvelane-home"), port_(free_port()) {
  env_.push_back(std::make_unique<ScopedEnv>("HOME", home_.path().string()));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", std::nullopt));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", std::nullopt));
  env_.push_back(std::make_unique<ScopedEnv>("CORVELANE_FAKE_ENGINE", options.fake_engine ? "1" : "0"));
  env_.push_back(std::make_unique<ScopedEnv>("CORVELANE_TEST_PORT", std::to_string(port_)));
  for (auto& [k, v] : options.env) env_.push_back(std::make_unique<ScopedEnv>(k, v));
  impl_ = std::make_unique<Impl>();
  auto promise = std::make_shared<std::promise<server::Status>>();
  impl_->done = promise->get_future();
  boost::asio::co_spawn(impl_->io, server::serve(impl_->control, db_path()),
                        [promise](std::exception_ptr e, server::Status status) {
                          if (e) status = std::unexpected(server::ApiError{"exception", 500});
                          promise->set_value(status);
                        });
  for (int i = 0; i < 4; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
  // Wait until the port answers.
  // Ready once the port answers and the engine monitor's first detection has stored its list, so
  // that no "engines.updated" of the start-up reaches a test's event stream later.
  auto detected = [this] {
    auto engines = impl_->control.state()->engines;
    std::lock_guard lock(engines->cache_mutex);
    return engines->cache.refreshed_at.has_value();
  };
  for (int i = 0; i < 1000; ++i) {
    if (impl_->control.state() && port_answers(port_) && detected()) return;
    if (impl_->done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the test server did not start";
}

void Server::stop() {
  if (!impl_ || impl_->threads.empty()) return;
  impl_->control.stop();
  impl_->done.wait_for(std::chrono::seconds(20));
  // Upgraded sockets are not waited for by the server; they end on the same cancellation, and
  // their last steps must run before the context goes.
  for (int i = 0; i < 500 && !impl_->io.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  // A blocking task that has just finished may still hold the context's executor: the pool's
  // threads end before the context goes.
  runtime::stop_blocking_pool();
}

Server::~Server() { stop(); }

server::State Server::state() const {
  auto state = impl_->control.state();
  if (!state) throw std::runtime_error("the test server has no state");
  return *state;
}

}  // namespace test
