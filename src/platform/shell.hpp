// The user's login shell: the program of the login-shell PATH probe, shell panes and set-up
// terminals.
#pragma once
#include <string>

namespace platform {

// The shell that stands in when neither SHELL nor the password database names one.
inline constexpr const char* kFallbackShell = "/bin/sh";

// SHELL when it is set and valid UTF-8, even when it is empty; else the shell that the password
// database gives the user running the server, when that is not empty; else "/bin/sh".
std::string login_shell();

}  // namespace platform
