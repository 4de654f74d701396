#include "platform/paths.hpp"

#include <cstdlib>
#include <string>

namespace platform {

std::optional<std::filesystem::path> home() {
  const char* value = std::getenv("HOME");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

namespace {
// Joins the home value and a relative path: one slash between them, none when the home value
// is empty or already ends in a slash.
std::filesystem::path under_home(const char* relative) {
  auto folder = home();
  if (!folder) return relative;
  std::string h = folder->native();
  if (h.back() != '/') h += '/';
  return h + relative;
}

// The base folder named by an XDG variable, else `fallback` under the home folder.
std::filesystem::path xdg_home(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // Relative values are invalid under the XDG rules and are ignored.
  if (value && value[0] == '/') return value;
  return under_home(fallback);
}

std::filesystem::path xdg(const char* variable, const char* fallback) {
  return xdg_home(variable, fallback) / kIdentifier;
}
}  // namespace

std::filesystem::path data_home() { return xdg_home("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path data_dir() { return data_home() / kIdentifier; }
std::filesystem::path webview_home() { return data_home() / "WebKit"; }
std::filesystem::path webview_dir() { return webview_home() / kIdentifier; }
std::filesystem::path config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path log_dir() { return xdg("XDG_STATE_HOME", ".local/state"); }

}  // namespace platform
