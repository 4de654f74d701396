// Sizes and serving times of the embedded asset table that vantrel links (the page output, or the
// test fixture when no page is built). Figures only; nothing here passes or fails.
//
//   cmake --build build --target bench_embedded_assets && build/bench/bench_embedded_assets
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/assets.hpp"

const assets::Table& vantrel_ui_assets();

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Odd, so the median is a real sample: index 21 / 2 = 10 has ten times on either side.
constexpr int kRuns = 21;

// Returns the whole file as bytes, or an empty string when it cannot be opened.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Bytes of `gzip -9` over the file.
std::size_t gzip9(const fs::path& p) {
  // -n leaves the file name and time out of the gzip header, so the size depends on the contents
  // alone; -c writes to the pipe and keeps the file as it is.
  std::string cmd = "gzip -9 -c -n '" + p.string() + "' | wc -c";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::size_t n = 0;
  if (pipe) {
    if (std::fscanf(pipe, "%zu", &n) != 1) n = 0;
    ::pclose(pipe);
  }
  return n;
}

// Sorts the samples and takes the middle one, so a slow first pass or a single stall does not
// shift the figure.
template <class F>
double median_ms(F&& f) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  const auto& table = vantrel_ui_assets();
  const fs::path root = UI_ASSETS_DIR;
  std::size_t raw = 0, raw_distinct = 0, compressed = 0, gzipped = 0;
  // Contents are told apart by address, not by comparing bytes: two keys pointing at one 100-byte
  // blob add 200 to raw but 100 to raw_distinct.
  std::set<const unsigned char*> blobs;
  for (const auto& a : table.assets) {
    raw += a.size;
    if (!blobs.insert(a.data).second) continue;
    raw_distinct += a.size;
    compressed += a.compressed_size;
    // The key's leading slash must go, because joining an absolute path would discard root.
    gzipped += gzip9(root / std::string(a.key.substr(1)));
  }
  std::printf("output: %s\n", root.c_str());
  std::printf("keys %zu, distinct contents %zu\n", table.assets.size(), blobs.size());
  std::printf("raw bytes, every key      %10zu\n", raw);
  std::printf("raw bytes, distinct       %10zu\n", raw_distinct);
  // An empty table has no distinct bytes, so the share is printed as 0.0 instead of dividing by
  // zero.
  std::printf("table (Brotli 11, w22)    %10zu  (%.1f %% of distinct raw)\n", compressed,
              raw_distinct ? 100.0 * static_cast<double>(compressed) / static_cast<double>(raw_distinct) : 0.0);
  std::printf("gzip -9 of the same files %10zu  (%.1f %%)\n", gzipped,
              raw_distinct ? 100.0 * static_cast<double>(gzipped) / static_cast<double>(raw_distinct) : 0.0);

  // Summing the sizes and printing them at the end keeps the compiler from dropping the timed
  // work. The sum runs over all passes of both loops.
  std::size_t sink = 0;
  // One sample is a full pass over the keys, shared contents included.
  double served = median_ms([&] {
    for (const auto& a : table.assets) {
      auto answer = assets::serve(table, "vantrel://localhost" + std::string(a.key), policy::kProduction);
      sink += answer ? answer->body.size() : 0;
    }
  });
  // Goes by key as well, so a file under two keys is read twice, matching the serving loop.
  double disk = median_ms([&] {
    for (const auto& a : table.assets) sink += read(root / std::string(a.key.substr(1))).size();
  });
  std::printf("serving every key once (decompress, type, policy): %8.3f ms (median of %d)\n", served, kRuns);
  std::printf("reading every file from disk (page cache warm):    %8.3f ms (median of %d)\n", disk, kRuns);
  std::printf("(%zu bytes handled)\n", sink);
  return 0;
}
