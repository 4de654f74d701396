// Leveled log lines with a target (the component path). The sink is pluggable: none by default,
// so lines are dropped; the desktop program installs its own, tests install a capturing one.
#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace logging {

enum class Level { Error, Warn, Info };

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Replaces the sink; an empty function drops every line. Returns the previous sink.
Sink set_sink(Sink sink);

void write(Level level, std::string_view target, std::string_view message);
inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }

std::string_view level_name(Level level);

}  // namespace logging
