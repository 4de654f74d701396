// Numbers in the text that the kernel writes (/proc files and tables): plain decimal digits.
#pragma once
#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace platform {

// The whole of `text` as a decimal number of type T: digits only (a leading "-" for a signed T),
// no blanks, no "+", and a value that fits T. Nothing for anything else, overflow included.
template <std::integral T>
std::optional<T> decimal(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace platform
