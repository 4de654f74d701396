// Times one forced engine list refresh outside test mode, with a login shell that answers at once:
// with four stub programs that answer at once, and, when a folder holding the real claude, codex,
// gemini and opencode programs is given, with those. The anchor, timed in the same run, is the
// slowest single "--version" of the real programs alone: a refresh should cost about that, since
// every probe of a refresh runs side by side. Figures only; nothing passes or fails.
//
//   cmake --build build --target bench_engine_refresh && build/bench/bench_engine_refresh [real bin folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/agents/engines.hpp"
#include "server/agents/probe.hpp"
#include "server/app/serve.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::median;

constexpr int kRuns = 5;
constexpr const char* kIds[] = {"claude", "codex", "gemini", "opencode"};

template <class T>
T run_on_pool(asio::awaitable<T> task) {
  asio::io_context io(4);
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T value) { out = std::move(value); });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  return std::move(*out);
}

asio::awaitable<bool> refresh_once(server::State state) {
  auto refreshing = server::agents::Engines::refresh(std::move(state), true, false);
  co_await std::move(refreshing);
  co_return true;
}

// The median wall time of a forced refresh whose engines are named by CORVELANE_{ID}_BIN.
double refresh_ms(const fs::path& data, const std::vector<fs::path>& programs, const std::string& path) {
  for (std::size_t i = 0; i < 4; ++i) {
    std::string name = std::string("CORVELANE_") + kIds[i] + "_BIN";
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ::setenv(name.c_str(), programs[i].c_str(), 1);
  }
  runtime::Token token;
  auto state = server::app::open_state(data / "corvelane.db", token);
  if (!state) std::exit(1);
  state->engines = std::make_shared<server::agents::Engines>("bench", path, false);
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    run_on_pool(refresh_once(*state));
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/bench-refresh-XXXXXX";
  fs::path dir = ::mkdtemp(pattern);
  fs::path stub = dir / "stub";
  {
    FILE* f = std::fopen(stub.c_str(), "w");
    std::fputs("#!/bin/sh\n[ \"$1\" = --version ] && echo 'stub 1.0'\n[ \"$1\" = --help ] && echo 'Usage'\nexit 0\n", f);
    std::fclose(f);
    fs::permissions(stub, fs::perms::owner_all);
  }
  // A home outside the temporary folders keeps test mode off; /bin/sh answers the PATH at once.
  const char* home = std::getenv("HOME");
  ::setenv("SHELL", "/bin/sh", 1);
  ::unsetenv("CORVELANE_FAKE_ENGINE");
  if (!home || server::agents::test_mode()) {
    std::fprintf(stderr, "HOME must lie outside the temporary folders\n");
    return 1;
  }
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  double stubs = refresh_ms(dir, {stub, stub, stub, stub}, path);
  std::printf("forced refresh, four stubs that answer at once: %.1f ms (median of %d)\n", stubs, kRuns);
  if (argc > 1) {
    fs::path bin = argv[1];
    std::vector<fs::path> real;
    for (auto id : kIds) real.push_back(fs::canonical(bin / id));
    std::string real_path = bin.string() + ":" + path;
    double slowest = 0;
    for (auto& program : real) {
      std::vector<double> times;
      for (int i = 0; i < kRuns; ++i) {
        auto start = Clock::now();
        process::Command command(program.string(), {"--version"});
        command.set_env("PATH", real_path);
        run_on_pool(server::agents::probe(std::move(command)));
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      std::printf("  %s --version alone: %.1f ms\n", program.filename().c_str(), median(times));
      slowest = std::max(slowest, median(times));
    }
    double refresh = refresh_ms(dir, real, real_path);
    std::printf("forced refresh, the four real programs: %.1f ms; anchor (slowest --version alone): %.1f ms\n", refresh,
                slowest);
  }
  fs::remove_all(dir);
  return 0;
}
