/*
 * Finds desktop programs on the PATH and starts them detached. open_folder and open_url each
 * choose a program, build a Launch and pass it to launch, which spawns it and arranges for its
 * exit status to be collected. reveal first asks a file manager over D-Bus and falls back to
 * open_folder. installed looks for the same programs as open_folder, so a change to one choice
 * must be made in both. The list of orphaned pids is the one piece of changing state shared
 * between calls, and it has its own mutex.
 */
#include "platform/desktop.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gio/gio.h>

#include "platform/spawn.hpp"

namespace platform::desktop {

namespace fs = std::filesystem;

namespace {

// Used only when PATH is unset; a PATH that is set but empty finds nothing.
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

std::unexpected<std::error_code> error(int err) { return std::unexpected(std::error_code(err, std::generic_category())); }

// How a terminal emulator is told its starting folder: "{}" in an argument stands for the
// folder. Every terminal is also started in that folder, which is all that the generic
// alternatives understand.
struct Terminal {
  const char* command;
  std::vector<const char*> args;
};

// The system's chosen terminal first, then the common ones, xterm last.
const std::vector<Terminal>& terminals() {
  // Static, so the Terminal pointers that terminal() returns stay valid after the call.
  static const std::vector<Terminal> table = {
      {"x-terminal-emulator", {}},
      {"gnome-terminal", {"--working-directory={}"}},
      {"konsole", {"--workdir", "{}"}},
      {"xfce4-terminal", {"--working-directory={}"}},
      {"mate-terminal", {"--working-directory={}"}},
      {"tilix", {"--working-directory={}"}},
      {"terminator", {"--working-directory={}"}},
      {"lxterminal", {"--working-directory={}"}},
      {"kitty", {"--directory", "{}"}},
      {"alacritty", {"--working-directory", "{}"}},
      {"wezterm", {"start", "--cwd", "{}"}},
      {"foot", {"--working-directory={}"}},
      {"xterm", {}},
  };
  return table;
}

constexpr const char* kFileManagers[] = {"nautilus", "dolphin", "nemo",    "caja",
                                         "thunar",   "pcmanfm-qt", "pcmanfm", "spacefm"};

// The commands of the code editors, by application id.
std::vector<const char*> editor_commands(std::string_view app) {
  if (app == "cursor") return {"cursor"};
  if (app == "vscode") return {"code"};
  if (app == "zed") return {"zed", "zeditor"};
  if (app == "windsurf") return {"windsurf"};
  // An empty list makes an unknown id count as not installed and makes open_folder answer ENOENT.
  return {};  // "xcode" has no Linux build
}

template <class Range>
std::optional<fs::path> first_program(const Range& names) {
  for (const char* name : names) {
    if (auto p = find_program(name)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> file_manager() { return first_program(kFileManagers); }

std::optional<std::pair<fs::path, const Terminal*>> terminal() {
  for (const auto& t : terminals()) {
    if (auto p = find_program(t.command)) return std::make_pair(*p, &t);
  }
  return std::nullopt;
}

Done started(const std::expected<pid_t, std::error_code>& pid) {
  if (!pid) return std::unexpected(pid.error());
  return {};
}

// Pids whose reaper thread could not be started; reaped at the next launch when they have ended.
std::mutex orphans_mutex;
std::vector<pid_t> orphans;

void reap_orphans() {
  std::lock_guard lock(orphans_mutex);
  // With WNOHANG, waitpid returns 0 for a program still running, which stays listed. The pid
  // itself means it has just been reaped, and ECHILD that it is no longer a child to wait for;
  // both leave the list.
  std::erase_if(orphans, [](pid_t pid) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      // Waits for this one pid, so no other child's status is taken. A wait cut short by a signal
      // is repeated, or the program would remain a zombie.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(orphans_mutex);
    orphans.push_back(pid);
  }
}

// Asks the file manager over the session bus to show the item selected.
bool show_items(const fs::path& path) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  // Fails for a relative path, as a file URI needs an absolute one; reveal then opens the folder
  // instead.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) {
    g_clear_error(&err);
    g_object_unref(bus);
    return false;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  // The arguments are an array of URIs and a startup id, left empty. The call blocks until a
  // reply, an error or the default timeout (-1); any reply counts as success, its content unread.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  g_free(uri);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&err);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

std::optional<fs::path> find_program(std::string_view name) {
  // A name with a slash is a path, not something to look up.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : kDefaultPath;
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // Only absolute entries: an empty or relative one would depend on the server's working folder.
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(dir) / name;
      struct stat st{};
      // A folder can pass the X_OK check too, hence the test for a regular file. stat follows
      // links, so a link to a program is accepted.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    // Without a further colon this was the last entry: "/a:/b" is tried as "/a", then "/b".
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

bool installed(std::string_view app) {
  // A folder opens through xdg-open first (see open_folder), so xdg-open alone is enough.
  if (app == "finder") return find_program("xdg-open") || file_manager();
  if (app == "terminal") return terminal().has_value();
  return first_program(editor_commands(app)).has_value();
}

Done open_folder(std::string_view app, const fs::path& folder) {
  Launch l;
  if (app == "finder") {
    // The desktop's own choice of file manager comes first.
    auto program = find_program("xdg-open");
    if (!program) program = file_manager();
    if (!program) return error(ENOENT);
    l.argv = {program->string(), folder.string()};
  } else if (app == "terminal") {
    auto found = terminal();
    if (!found) return error(ENOENT);
    l.argv = {found->first.string()};
    for (const char* a : found->second->args) {
      std::string arg = a;
      // For /srv/app, "--working-directory={}" becomes "--working-directory=/srv/app", while a
      // lone "{}" becomes the folder as an argument of its own. Only the first "{}" is replaced,
      // so one within the folder's name is left alone.
      if (auto at = arg.find("{}"); at != std::string::npos) arg.replace(at, 2, folder.string());
      l.argv.push_back(std::move(arg));
    }
    l.dir = folder;
  } else {
    auto program = first_program(editor_commands(app));
    if (!program) return error(ENOENT);
    l.argv = {program->string(), folder.string()};
  }
  return started(launch(l));
}

Done reveal(const fs::path& path) {
  if (show_items(path)) return {};
  // For /srv/app/notes.txt this opens /srv/app, without selecting the file.
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = path;
  return open_folder("finder", folder);
}

Done open_url(std::string_view url) {
  auto program = first_program(std::vector<const char*>{"xdg-open", "x-www-browser", "sensible-browser"});
  if (!program) return error(ENOENT);
  Launch l;
  l.argv = {program->string(), std::string(url)};
  l.inherit_output = true;
  return started(launch(l));
}

std::expected<pid_t, std::error_code> launch(const Launch& l) {
  // Done at the start of each launch, so pids left without a reaper thread are collected even if
  // this launch fails.
  reap_orphans();
  if (l.argv.empty()) return error(EINVAL);
  std::string program = l.argv.front();
  if (program.find('/') == std::string::npos) {
    auto found = find_program(program);
    if (!found) return error(ENOENT);
    program = found->string();
  }
  Spawn spawn;
  spawn.path = std::move(program);
  // argv[0] stays as the caller gave it: "foo" is still passed as "foo" when the path found is
  // /usr/bin/foo.
  spawn.argv = l.argv;
  spawn.dir = l.dir;
  if (l.inherit_output) spawn.out = spawn.err = Stream::inherit();
  spawn.leader = Leader::Session;
  auto pid = platform::spawn(spawn);
  if (!pid) return std::unexpected(pid.error());
  // From here the reaper may collect the program at once, so the returned pid can already be gone
  // when the caller sees it.
  reap_in_background(*pid);
  return *pid;
}

}  // namespace platform::desktop
