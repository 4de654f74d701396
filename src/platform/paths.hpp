// The standard user folders of the application, shared by both programs.
#pragma once
#include <filesystem>

namespace platform {

inline constexpr const char* kIdentifier = "com.dravelin.vantrel";

// The application data folder: $XDG_DATA_HOME/com.dravelin.vantrel, by default
// ~/.local/share/com.dravelin.vantrel. An unset HOME counts as empty (a relative folder).
std::filesystem::path data_dir();
// The configuration folder: $XDG_CONFIG_HOME/com.dravelin.vantrel (~/.config by default).
std::filesystem::path config_dir();
// The log folder: $XDG_STATE_HOME/com.dravelin.vantrel (~/.local/state by default).
std::filesystem::path log_dir();

}  // namespace platform
