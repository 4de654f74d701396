#include "desktop/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "desktop/config.hpp"
#include "desktop/logger.hpp"
#include "desktop/menu.hpp"
#include "desktop/migrate.hpp"
#include "desktop/window.hpp"
#include "desktop/window_state.hpp"
#include "platform/paths.hpp"
#include "server/core/log.hpp"
#include "server/core/runtime.hpp"
#include "updater/updater.hpp"

namespace desktop {

namespace {

constexpr std::string_view kTarget = "app_lib";
constexpr std::size_t kConfigStack = 8u << 20;

[[noreturn]] void fatal(const std::string& line) {
  std::fprintf(stderr, "Vantrel: %s\n", line.c_str());
  std::fflush(nullptr);
  ::_exit(101);
}

// What the event loop's handlers share. Lives until the process ends.
struct Program {
  // The shared runtime: never destroyed, its workers may run to the end.
  runtime::Runtime* runtime = nullptr;
  const config::Context* context = nullptr;
  server::app::Control control;
  window_state::Tracker tracker{{}};
  bool activated = false;
  // The server's stop lost records (its log says which): the program exits with status 1.
  bool lost = false;
};
Program* program = nullptr;

struct ConfigJob {
  const assets::Table* table;
  std::expected<config::Context, std::string> result = std::unexpected(std::string());
};

// Builds the context on a thread with an 8 MiB stack and waits for it.
config::Context configure(const assets::Table& table) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int error = pthread_attr_setstacksize(&attr, kConfigStack);
  ConfigJob job{&table};
  pthread_t thread;
  if (error == 0)
    error = pthread_create(&thread, &attr, +[](void* data) -> void* {
      auto* job = static_cast<ConfigJob*>(data);
      job->result = run::inner(*job->table);
      return nullptr;
    }, &job);
  pthread_attr_destroy(&attr);
  if (error != 0) fatal(std::string("cannot create a thread with an 8 MiB stack: ") + std::strerror(error));
  pthread_join(thread, nullptr);
  if (!job.result) fatal("the generated application configuration failed during creation: " + job.result.error());
  return std::move(*job.result);
}

// The exit: states written, the server's work stopped, output flushed; the server task and the
// runtime are never awaited or destroyed.
[[noreturn]] void finish(GtkApplication* app) {
  program->tracker.record_all();
  std::filesystem::path folder = platform::config_dir();
  if (folder.is_absolute()) {
    if (auto saved = window_state::save(folder, program->tracker.states()); !saved)
      logging::warn(kTarget, "Window state not saved: " + saved.error());
  }
  on_run_event(app, RunEvent::Exit);
  std::fflush(nullptr);
  ::_exit(program->lost ? 1 : 0);
}

void on_activate(GtkApplication* app, gpointer) {
  if (program->activated) return;
  program->activated = true;
  window::open(app, *program->context, program->tracker);
  if (auto ready = setup_app(app, program->control); !ready)
    fatal("the set-up of the application failed: " + ready.error());
  on_run_event(app, RunEvent::Ready);
}

gboolean on_quit_signal(gpointer data) {
  quit(static_cast<GtkApplication*>(data));
  return G_SOURCE_CONTINUE;
}

// The menu bar is built while the application starts, before any window exists.
void on_startup(GtkApplication* app, gpointer) {
  auto bar = menu::build_menu(app, *program->context);
  if (!bar) fatal("the menu could not be built: " + bar.error());
  gtk_application_set_menubar(app, G_MENU_MODEL(*bar));
  g_object_unref(*bar);
}

}  // namespace

void quit(GtkApplication* app) {
  program->tracker.record_all();
  g_application_quit(G_APPLICATION(app));
}

asio::awaitable<void> run_backend(std::filesystem::path db_path, server::app::Control control) {
  server::Status status;
  try {
    auto serving = server::app::serve(std::move(control), std::move(db_path));
    status = co_await std::move(serving);
  } catch (...) {
    status = std::unexpected(server::ApiError::from_current());
  }
  if (!status) logging::error(kTarget, "Vantrel backend unavailable: " + status.error().message);
}

std::expected<void, std::string> setup_app(GtkApplication* app, server::app::Control control) {
  // Without a home the folders would be relative to the working folder: nothing is created.
  if (!platform::log_dir().is_absolute()) return std::unexpected("the log folder is not resolvable");
  if (auto logged = install_logger(); !logged) return logged;
  std::filesystem::path data = platform::data_dir();
  if (!data.is_absolute()) return std::unexpected("the application data folder is not resolvable");
  std::filesystem::path db_path = data / "corvelane.db";
  updater::on_change(app);
  asio::co_spawn(program->runtime->io(), run_backend(std::move(db_path), std::move(control)),
                 [](std::exception_ptr) {});
  return {};
}

void on_run_event(GtkApplication* app, RunEvent event) {
  if (event == RunEvent::Exit) program->lost = !program->control.stop();
  else updater::start(app);
}

void run(const assets::Table& table) {
  // A peer that closes its end must not end the program: writes fail with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  // The runtime is built before any other thread starts, every worker a thread of its own. One
  // that cannot be built ends the program before anything else ran; a failure that escapes a
  // task ends it with its line.
  auto built = runtime::Runtime::build(fatal, runtime::Runtime::Caller::apart);
  if (!built) fatal(built.error());
  program = new Program;
  program->runtime = built->release();
  static const config::Context context = configure(table);
  program->context = &context;
  migrate::carry_over(context.identity.identifier);

  // The window-state facility reads the saved states; a missing or unreadable file is none.
  std::filesystem::path folder = platform::config_dir();
  if (folder.is_absolute()) program->tracker = window_state::Tracker(window_state::load(folder));

  // The window's class is "Vantrel" (the desktop file's StartupWMClass) for every build.
  g_set_prgname("vantrel");
  g_set_application_name(std::string(context.identity.product).c_str());
  // GtkApplication would end the process with status 1 without a display: checked first.
  if (!gtk_init_check(nullptr, nullptr)) fatal("cannot open a display");
  GtkApplication* app = gtk_application_new(std::string(context.identity.identifier).c_str(),
                                            G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_quit_signal, app);
  g_application_run(G_APPLICATION(app), 0, nullptr);
  finish(app);
}

}  // namespace desktop
