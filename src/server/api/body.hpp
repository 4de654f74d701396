// JSON request bodies and the checks that routes run on their members.
#pragma once
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/core/error.hpp"

namespace http {
struct Request;
}

namespace server::api {

// A request body that holds one JSON object.
struct Body {
  nlohmann::json value;  // always an object

  // Reads the body of a request: JSON content type, at most 3 MiB, one JSON value (nesting at
  // most 128 deep) that is an object.
  static Result<Body> read(const http::Request& request);
  static Result<Body> parse(std::string_view content_type, std::string_view bytes);
};

// Is the header value a JSON media type (application/json or application/...+json)?
bool is_json_content_type(std::string_view value);

// The member as text: present, a string, not blank (Unicode white space), at most `max` bytes,
// free of NUL; returned untrimmed. Otherwise 400 "Invalid {name}".
Result<std::string> text(const Body& body, std::string_view name, std::size_t max);
// 400 "Unknown field" when the body has a member outside `names`.
Status fields(const Body& body, std::initializer_list<std::string_view> names);
// The member is one of `values` exactly; otherwise 400 "Invalid {name}".
Result<std::string> choices(const Body& body, std::string_view name, std::initializer_list<std::string_view> values);
Result<std::string> choices(const Body& body, std::string_view name, std::span<const std::string_view> values);

}  // namespace server::api
