// The desktop around the server: which applications can open a folder, opening folders and web
// addresses with them, showing a file in the file manager, and starting programs detached.
#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform::desktop {

using Done = std::expected<void, std::error_code>;

// The applications that can open a folder go by the ids the clients know: "finder" (the file
// manager), "terminal" (a terminal emulator) and the code editors "cursor", "vscode", "zed",
// "windsurf" and "xcode". Whether that application is installed here: its command is found on
// the PATH; for "finder", `xdg-open` or one of the known file managers. Unknown ids are never
// installed.
bool installed(std::string_view app);

// Opens `folder` with the application, detached. An application that is not installed gives
// the not-found error.
Done open_folder(std::string_view app, const std::filesystem::path& folder);

// Shows `path` selected in a file manager window (the file manager's D-Bus interface); when no
// file manager answers there, opens the folder that holds it.
Done reveal(const std::filesystem::path& path);

// Opens a web address in the default browser, detached; the program's output goes where the
// server's goes.
Done open_url(std::string_view url);

// A program to start detached.
struct Launch {
  // argv[0] is an absolute program path, or a name that is looked up on the PATH.
  std::vector<std::string> argv;
  std::filesystem::path dir;    // the working folder; empty keeps the server's own
  bool inherit_output = false;  // standard output and error: the server's, else the null device
};

// Starts the program in a session of its own with the server's environment, standard input on
// the null device, no other descriptor of the server and default signal handling. It is not
// waited for: a background thread reaps it when it ends, so no finished program stays behind
// as a zombie. Returns its process id; a program that cannot be started gives its error.
std::expected<pid_t, std::error_code> launch(const Launch& launch);

// The program of that name on the server's PATH (an executable regular file), or nothing.
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace platform::desktop
