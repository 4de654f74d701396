/*
 * Turns error codes, errno values and exceptions into an ApiError with a message and an HTTP
 * status. The overloads funnel into one another: exceptions that carry a code go through the code,
 * and what has no specific answer ends in `failure`. That one records the cause, in the thread's
 * innermost quiet scope or else in the log, while the client gets only a generic 500.
 */
#include "server/core/error.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "server/core/log.hpp"
#include "server/core/record.hpp"

namespace server {

namespace {
constexpr std::string_view kTarget = logging::target::server;

// The innermost quiet scope of the calling thread.
thread_local QuietFailures* quiet_scope = nullptr;

bool is_not_found(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory;
}
}  // namespace

ApiError ApiError::bad(std::string message) { return ApiError{std::move(message), 400}; }
ApiError ApiError::not_found() { return ApiError{"Not found", 404}; }
ApiError ApiError::file_not_found() { return ApiError{"File not found", 404}; }

// The cause is ignored on purpose, so internal details do not reach the client.
ApiError ApiError::internal(std::string_view) { return ApiError{"Internal server error", 500}; }

ApiError ApiError::failure(std::string_view cause) {
  if (quiet_scope) {
    // The first cause wins; later ones in the same scope are neither kept nor logged.
    if (quiet_scope->cause_.empty()) quiet_scope->cause_ = cause;
  } else {
    logging::error(kTarget, "Backend error: " + std::string(cause));
  }
  return internal(cause);
}

// Scopes form a per-thread stack through `outer_`, so they must end in reverse order on the thread
// that began them.
QuietFailures::QuietFailures() : outer_(quiet_scope) { quiet_scope = this; }
QuietFailures::~QuietFailures() { quiet_scope = outer_; }

ApiError ApiError::failure(const std::exception& cause) { return failure(std::string_view(cause.what())); }

ApiError ApiError::from(const std::error_code& ec) {
  if (is_not_found(ec)) return file_not_found();
  // A name longer than the file system allows is the client's to shorten.
  if (ec == std::errc::filename_too_long) return bad("File name too long");
  return failure(ec.message());
}

ApiError ApiError::from_errno(int err) { return from(std::error_code(err, std::generic_category())); }

ApiError ApiError::from(const std::exception& e) {
  // Using the code lets a missing file answer 404 instead of 500.
  if (auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return from(fe->code());
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) return from(se->code());
  return failure(e);
}

ApiError ApiError::from_current() {
  try {
    // Rethrows to recover the type; outside a catch handler this would terminate the program.
    throw;
  } catch (const std::exception& e) {
    return from(e);
  } catch (...) {
    return failure("unknown failure");
  }
}

std::string ApiError::body() const { return compact(Json{{"error", message}}); }

}  // namespace server
