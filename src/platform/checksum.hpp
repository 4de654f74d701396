// A SHA-256 digest of bytes given in pieces.
#pragma once
#include <array>
#include <string_view>

namespace platform {

class Sha256 {
 public:
  using Digest = std::array<unsigned char, 32>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds `bytes` after those given before. Not after `digest`.
  void update(std::string_view bytes);
  // The digest of every byte given so far. Call once.
  Digest digest();

 private:
  void* checksum_;
};

}  // namespace platform
