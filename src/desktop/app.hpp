// The desktop program's start-up, server hosting and stop.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "desktop/asset_table.hpp"
#include "server/app/serve.hpp"

typedef struct _GtkApplication GtkApplication;

namespace desktop {

enum class RunEvent { Ready, Exit };

// The program: builds the shared runtime, builds the context of `table` on a configuration thread
// with an 8 MiB stack, carries data over, builds the application and runs its event loop. Ends the
// process: status 0 after an exit (window closed, Quit, SIGTERM, SIGINT or SIGHUP), 101 after a
// fatal start-up error or a failure that escapes a task of the runtime, reported as one line on
// standard error.
[[noreturn]] void run(const assets::Table& table);

// The set-up step of the first activation: the log, the data folder and the server task on the
// shared runtime. Fails when the log cannot be opened or a folder is not resolvable (no home);
// nothing is created then.
std::expected<void, std::string> setup_app(GtkApplication* app, server::app::Control control);

// The run-event handler: at exit it stops the server's terminals and turns on the main thread.
void on_run_event(GtkApplication* app, RunEvent event);

// Quit: records the open windows' states and ends the event loop; the exit path follows (the
// states written, the server stopped, status 0). Main thread.
void quit(GtkApplication* app);

// The server task: serves until stopped; a failure is logged as "Vantrel backend unavailable".
boost::asio::awaitable<void> run_backend(std::filesystem::path db_path, server::app::Control control);

}  // namespace desktop
