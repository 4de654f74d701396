// The helpers of stored records: new ids, the record time text and members read as text.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace server {

using Json = nlohmann::json;

// A new record id: a random UUID of version 4.
std::string uid();
// The current time as record text (RFC 3339 UTC with milliseconds).
std::string now();
// The member `key` of a JSON object as text; empty when absent or not a string.
std::string_view string(const Json& value, std::string_view key);

}  // namespace server
