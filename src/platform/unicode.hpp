// Unicode case mapping.
#pragma once
#include <string>
#include <string_view>

namespace platform {

// The full Unicode lower-case mapping of UTF-8 text, the same whatever the process locale:
// one character may become several ("İ" gives "i" and a combining dot), and a capital sigma
// becomes the final form at the end of a word. Invalid UTF-8 sequences become U+FFFD first.
std::string lowercase(std::string_view text);

}  // namespace platform
