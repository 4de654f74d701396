// The embedded asset table: every file of the page's build output, Brotli-compressed, generated at
// build time by tools/embed_assets. A table is immutable and lives for the whole process.
#pragma once
#include <cstddef>
#include <span>
#include <string_view>

namespace assets {

struct Asset {
  std::string_view key;          // "/" + the file's path below the output folder; valid UTF-8
  const unsigned char* data;     // the Brotli stream; shared by every key of identical contents
  std::size_t compressed_size;   // bytes of `data`
  std::size_t size;              // bytes of the decompressed file
  std::span<const std::string_view> hashes;  // HTML pages: "'sha256-<base64>'" per inline script
};

struct Table {
  std::span<const Asset> assets;  // sorted by key, byte order, keys unique
  std::span<const std::string_view> script_hashes;  // one per .js/.mjs file, over its whole contents
};

}  // namespace assets
