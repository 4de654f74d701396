// External applications that can open a workspace folder.
#pragma once
#include <memory>
#include <mutex>

namespace server::open {

// The cache of applications that can open a workspace; nothing is ever started in test mode.
struct OpenApps {
  bool test_mode = false;
  std::mutex mutex;

  static std::shared_ptr<OpenApps> create(bool test_mode);
};

}  // namespace server::open
