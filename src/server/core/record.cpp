/*
 * Builds and checks record ids, reads members out of JSON values, and writes values as compact
 * JSON text or as a digest of that text. `compact` fixes the one text form: `one_line`
 * re-serializes through it, and `compact_digest` drives the same serializer with the same settings
 * into a hashing writer. The functions share no mutable state.
 */
#include "server/core/record.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>

#include "platform/checksum.hpp"
#include "server/core/clock.hpp"

namespace server {

std::string uid() {
  unsigned char b[16];
  std::size_t got = 0;
  // `getrandom` may fill only part of the buffer or be interrupted by a signal, so the loop asks
  // for the remainder until all 16 bytes are there.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  // The high half of byte 6 becomes the version, so 0xAB turns into 0x4B; the top two bits of byte
  // 8 become 10, so its first digit is 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

// Checks the form only: the version and variant digits that `uid` sets are not examined.
bool is_uid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string now() { return clock_text::rfc3339_ms(std::chrono::system_clock::now()); }

std::optional<std::uint64_t> non_negative(const Json& value) {
  // Unsigned values are taken first, because one above the signed 64-bit maximum would turn
  // negative in the signed read below.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// The view points into `value`, so it must not outlive that value or a change to the member.
std::string_view string(const Json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string array_of(const std::vector<std::string>& texts) {
  std::size_t size = 2;
  for (const auto& text : texts) size += text.size() + 1;
  std::string array;
  array.reserve(size);
  array += '[';
  for (const auto& text : texts) {
    // A size above 1 means an element was already written; this relies on the texts not being
    // empty.
    if (array.size() > 1) array += ',';
    array += text;
  }
  array += ']';
  return array;
}

std::optional<std::string> one_line(std::string_view text) {
  if (text.find('\n') == std::string_view::npos && text.find('\r') == std::string_view::npos) return std::nullopt;
  auto value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return compact(value);
}

namespace {

// The writer under the JSON serializer: bytes gathered into runs and given to the digest.
class DigestWriter final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit DigestWriter(platform::Sha256& sha) : sha_(sha) { run_.reserve(kRun); }
  void write_character(char c) override {
    run_.push_back(c);
    if (run_.size() >= kRun) flush();
  }
  void write_characters(const char* s, std::size_t length) override {
    run_.append(s, length);
    if (run_.size() >= kRun) flush();
  }
  void flush() {
    sha_.update(run_);
    written_ += run_.size();
    run_.clear();
  }
  // Bytes given to the digest so far.
  std::size_t written() const { return written_; }

 private:
  static constexpr std::size_t kRun = 64 * 1024;
  platform::Sha256& sha_;
  std::string run_;
  std::size_t written_ = 0;
};

}  // namespace

std::array<unsigned char, 32> compact_digest(const Json& value, std::size_t* size) {
  platform::Sha256 sha;
  auto writer = std::make_shared<DigestWriter>(sha);
  nlohmann::detail::serializer<Json> serializer(writer, ' ', Json::error_handler_t::replace);
  serializer.dump(value, false, false, 0);
  // Hands over the last run, shorter than `kRun`, which must precede both `written()` and
  // `digest()`.
  writer->flush();
  if (size) *size = writer->written();
  return sha.digest();
}

}  // namespace server
