// The shell's page scripts, embedded from src/desktop/scripts/ at build time.
#pragma once
#include <string_view>

namespace scripts {

// The script bridge and the drag regions (scripts/bridge.js). Its one placeholder
// "__VANTREL_TOKEN__" takes the per-launch token before the script is injected.
extern const std::string_view kBridge;

}  // namespace scripts
