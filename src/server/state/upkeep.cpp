#include "server/state/upkeep.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

// Acts on every change that the watch of the database's folder reports, as it comes.
asio::awaitable<void> watch_names(State state, std::shared_ptr<asio::posix::stream_descriptor> watch) {
  auto stop = state.shutdown.on_cancel([watch] { asio::post(watch->get_executor(), [watch] { watch->cancel(); }); });
  for (;;) {
    boost::system::error_code ec;
    co_await watch->async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || state.shutdown.cancelled()) co_return;
    auto kept = runtime::blocking([state] { (void)state.lock()->db.keep_files(); });
    co_await std::move(kept);
  }
}

// Sleeps until a write asks for a checkpoint (`State::Cell::on_write` cancels `wake`), then
// checkpoints when it is due (`Db::checkpoint_due`); a writer or reader that was busy or a store
// that refused puts it off by another pause. While the files are not kept, the routine is tried
// again every `kKeepRetry`: it never waits on SQLite, and what it could not do under the state's
// lock is tried again here, off it.
asio::awaitable<void> checkpoint_when_due(State state, std::shared_ptr<asio::steady_timer> wake) {
  auto stop = state.shutdown.on_cancel([wake] { asio::post(wake->get_executor(), [wake] { wake->cancel(); }); });
  for (;;) {
    for (;;) {
      if (state.shutdown.cancelled()) co_return;
      std::optional<Clock::time_point> due;
      bool kept = true;
      {
        auto inner = state.lock();
        due = inner->db.checkpoint_due(kCheckpointPause, kLogBound);
        kept = inner->db.files_kept();
        // Due again at the next write; decided under the lock, so that no write goes unseen.
        if (!due && kept) state.inner->checkpoint_due = false;
      }
      if (!kept) {
        auto retried = runtime::blocking([state] { (void)state.lock()->db.keep_files(); });
        co_await std::move(retried);
        if (!due || Clock::now() < *due) {
          auto pause = runtime::sleep_for(kKeepRetry, state.shutdown);
          co_await std::move(pause);
          continue;
        }
      }
      if (!due) break;
      if (Clock::now() < *due) {
        // A log that grows full meanwhile ends the wait (`on_write`).
        wake->expires_at(*due);
        boost::system::error_code ec;
        co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      auto checkpointing = runtime::blocking([state] {
        auto inner = state.lock();
        (void)inner->db.keep_files();
        state.inner->log_full_due = false;
        return inner->db.checkpoint();
      });
      if (co_await std::move(checkpointing)) continue;
      auto pause = runtime::sleep_for(kCheckpointPause, state.shutdown);
      co_await std::move(pause);
    }
    // A wake that came before this wait finds the log clean above, or is this wait's end.
    wake->expires_at(Clock::time_point::max());
    boost::system::error_code ec;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

void keep_store(const State& state) {
  auto strand = asio::make_strand(state.executor);
  auto wake = std::make_shared<asio::steady_timer>(strand);
  {
    auto inner = state.lock();
    state.inner->on_write = [wake] { asio::post(wake->get_executor(), [wake] { wake->cancel(); }); };
    if (int fd = inner->db.watch_fd(); fd >= 0) {
      // A descriptor of its own: the stream closes it, the store keeps the watch's.
      if (int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); own >= 0) {
        auto watch = std::make_shared<asio::posix::stream_descriptor>(strand, own);
        asio::co_spawn(strand, watch_names(state, std::move(watch)), asio::detached);
      }
    }
  }
  asio::co_spawn(strand, checkpoint_when_due(state, std::move(wake)), asio::detached);
}

}  // namespace server
