// The one error value of the server: a message and an HTTP status.
#pragma once
#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace server {

struct ApiError {
  std::string message;
  std::uint16_t status = 500;

  // 400 with the given message.
  static ApiError bad(std::string message);
  // 404 "Not found": a record or route that does not exist.
  static ApiError not_found();
  // 404 "File not found".
  static ApiError file_not_found();
  // 500 "Internal server error" of an internal cause. Building it logs nothing: a value may be
  // built that never stands for a failure (one the caller recovers from).
  static ApiError internal(std::string_view cause);
  // `internal` of a failure that happened where it is called: logs "Backend error: {cause}" there.
  static ApiError failure(std::string_view cause);
  static ApiError failure(const std::exception& cause);
  // Conversions of a failure that happened: an I/O error of the not-found kind is 404 "File not
  // found" and one of a name too long 400 "File name too long", neither logged; every other I/O
  // error becomes a `failure`.
  static ApiError from(const std::error_code& ec);
  static ApiError from_errno(int err);
  // Database and JSON failures, and any other exception, become a `failure`.
  static ApiError from(const std::exception& e);
  // The exception in flight (call inside a catch block).
  static ApiError from_current();

  // The compact JSON body {"error": message}.
  std::string body() const;
  const std::string& what() const { return message; }
};

// Work retried in the background logs one line per fault, not one per try: while a
// `QuietFailures` lives on a thread, `ApiError::failure` there logs nothing and keeps the cause of
// the first failure for the scope's owner, who decides what to log.
class QuietFailures {
 public:
  QuietFailures();
  // The cause of the first failure met in the scope; empty when none.
  const std::string& cause() const { return cause_; }
  ~QuietFailures();
  QuietFailures(const QuietFailures&) = delete;
  QuietFailures& operator=(const QuietFailures&) = delete;

 private:
  friend struct ApiError;
  QuietFailures* outer_;  // the scope it hides, restored when it ends
  std::string cause_;
};

// The refusal of work that the server's stop came before: 400 for a terminal's start, 503 where
// the stop cuts a request or a stream's snapshot short.
inline constexpr const char* kServerStopping = "Server is stopping";

template <class T>
using Result = std::expected<T, ApiError>;
using Status = std::expected<void, ApiError>;

inline std::unexpected<ApiError> fail(ApiError e) { return std::unexpected<ApiError>(std::move(e)); }

}  // namespace server
