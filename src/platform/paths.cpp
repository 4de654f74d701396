#include "platform/paths.hpp"

#include <cstdlib>
#include <string>

namespace platform {

namespace {
// Joins the home value and a relative path: one slash between them, none when the home value
// is empty or already ends in a slash.
std::filesystem::path under_home(const char* relative) {
  const char* home = std::getenv("HOME");
  std::string h = home ? home : "";
  if (h.empty()) return relative;
  if (h.back() != '/') h += '/';
  return h + relative;
}

std::filesystem::path xdg(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // Relative values are invalid under the XDG rules and are ignored.
  if (value && value[0] == '/') return std::filesystem::path(value) / kIdentifier;
  return under_home(fallback) / kIdentifier;
}
}  // namespace

std::filesystem::path data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path log_dir() { return xdg("XDG_STATE_HOME", ".local/state"); }

}  // namespace platform
