/*
 * Looks for a shell in the environment first and in the password database second, and lets only
 * valid UTF-8 through from either.
 */
#include "platform/shell.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <glib.h>

namespace platform {

namespace {

// The shell of the user running the server in the password database; empty when there is none.
std::string database_shell() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit: the buffer doubles, say from 4096 to 8192 bytes, and the
    // lookup runs again. Once it holds 1 MiB or more, the error ends in an empty result.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_shell == nullptr) return {};
    // Copied because pw_shell points into `buffer`, which is gone after the return.
    std::string shell = found->pw_shell;
    if (!g_utf8_validate(shell.data(), static_cast<gssize>(shell.size()), nullptr)) return {};
    return shell;
  }
}

}  // namespace

std::string login_shell() {
  if (const char* value = std::getenv("SHELL")) {
    std::string shell = value;
    if (g_utf8_validate(shell.data(), static_cast<gssize>(shell.size()), nullptr)) return shell;
  }
  std::string shell = database_shell();
  if (!shell.empty()) return shell;
  return kFallbackShell;
}

}  // namespace platform
