#include "server/http/memory.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "server/core/runtime.hpp"

namespace http {

namespace {

// How many are held, and the most held at once since the memory was last given back.
std::atomic<int> held{0};
std::atomic<int> peak{0};
// How long after an ebb the memory is given back once more.
constexpr auto kSettle = std::chrono::seconds(1);

}  // namespace

Held::Held() {
  int now = ++held;
  int most = peak.load();
  while (now > most && !peak.compare_exchange_weak(most, now)) {
  }
}

Held::~Held() { release(); }

Held::Held(Held&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}

Held& Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    release();
    counted_ = std::exchange(other.counted_, false);
  }
  return *this;
}

void Held::release() {
  if (!std::exchange(counted_, false)) return;
  int now = --held;
  int most = peak.load();
  if (most - now < kFlood || now > most / 8) return;
  // One of the releases that see the ebb gives the memory back, and the peak starts anew from here.
  if (!peak.compare_exchange_strong(most, now)) return;
  runtime::give_back_memory();
  // What the tasks of the gone connections (a terminal's viewer, a stream's subscription) free
  // once they notice is given back a moment later.
  auto later = std::make_shared<asio::steady_timer>(runtime::blocking_pool(), kSettle);
  later->async_wait([later](const boost::system::error_code&) { runtime::give_back_memory(); });
}

}  // namespace http
