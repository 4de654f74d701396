/*
 * Creates the shared application cache and records the caller's test mode.
 */
#include "server/open.hpp"

namespace server::open {

std::shared_ptr<OpenApps> OpenApps::create(bool test_mode) {
  auto apps = std::make_shared<OpenApps>();
  apps->test_mode = test_mode;
  return apps;
}

}  // namespace server::open
