// Lenient reading of the agents' JSON: a member of a value that is not an object, or a missing
// member, reads as null; a count that is not a non-negative integer reads as 0. Texts are read
// with `server::string`.
#pragma once
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/core/record.hpp"

namespace server::agents {

inline const nlohmann::json kNull;

// The member `key` of `value`; JSON null when `value` is not an object or has no such member.
inline const nlohmann::json& member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return kNull;
  auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

// The member `key` when it is a non-negative integer; 0 otherwise (negative, fractional, too large
// for 64 bits or not a number).
inline std::uint64_t count(const nlohmann::json& value, std::string_view key) {
  return server::non_negative(member(value, key)).value_or(0);
}

// a + b, held at the largest count instead of wrapping around.
inline std::uint64_t add_counts(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

}  // namespace server::agents
