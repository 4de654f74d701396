#include <gtest/gtest.h>
#include <csignal>

#include "server/core/runtime.hpp"
#include "server/terminals/terminal.hpp"

int main(int argc, char** argv) {
  // A peer that closes its end must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  // Terminals that a stopped server let go may still be saving their logs: those saves finish
  // before the process's statics go.
  server::terminals::wait_saves();
  runtime::stop_blocking_pool();
  return result;
}
