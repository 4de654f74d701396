// The standard user folders of the application, shared by both programs.
#pragma once
#include <filesystem>
#include <optional>

namespace platform {

inline constexpr const char* kIdentifier = "com.dravelin.vantrel";

// The user's home folder: HOME when it is set and not empty, nothing otherwise. The one rule for a
// missing home: a lookup under it finds nothing (the working folder never stands in for it), and
// a request that must name a folder under it fails with "Home directory unavailable". Only the
// XDG fallbacks below keep their documented relative form.
std::optional<std::filesystem::path> home();

// The user's data home: $XDG_DATA_HOME, by default ~/.local/share. It holds the application
// data folders of every identifier. An unset HOME counts as empty (a relative folder).
std::filesystem::path data_home();
// The application data folder: data_home()/com.dravelin.vantrel.
std::filesystem::path data_dir();
// The webview data home, data_home()/WebKit: the webview's stored data of every identifier.
std::filesystem::path webview_home();
// The webview data folder of the desktop window (local storage and caches):
// webview_home()/com.dravelin.vantrel.
std::filesystem::path webview_dir();
// The configuration folder: $XDG_CONFIG_HOME/com.dravelin.vantrel (~/.config by default).
std::filesystem::path config_dir();
// The log folder: $XDG_STATE_HOME/com.dravelin.vantrel (~/.local/state by default).
std::filesystem::path log_dir();

}  // namespace platform
