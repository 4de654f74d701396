#include "server/agents/engines.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/paths.hpp"
#include "server/core/log.hpp"
#include "server/core/text.hpp"

namespace fs = std::filesystem;

namespace {

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!text::valid_utf8(text)) return std::nullopt;
  return text;
}

// The path with its links resolved, or the path itself when that fails.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}


// The system's temporary folder: TMPDIR, or /tmp when it is unset or empty.
fs::path temporary_folder() {
  const char* value = std::getenv("TMPDIR");
  if (value == nullptr || *value == '\0') return "/tmp";
  return value;
}

}  // namespace

namespace server::agents {

Engines::Engines(std::string user, std::string path, bool test_mode)
    : user(std::move(user)), test_mode(test_mode) {
  cache.runtime.path = std::move(path);
}

std::shared_ptr<Engines> Engines::create() {
  // Test mode is decided first, before the two variables are read.
  auto reason = test_mode_reason();
  bool test = reason.has_value();
  if (reason) logging::warn(logging::target::engines, "Test mode is on: " + *reason);
  auto user = env_text("USER").value_or(kDefaultUser);
  auto path = env_text("PATH").value_or(kDefaultPath);
  return std::make_shared<Engines>(std::move(user), std::move(path), test);
}

nlohmann::json Engines::list() const {
  std::lock_guard lock(cache_mutex);
  return cache.list;
}

Runtime Engines::runtime() const {
  std::lock_guard lock(cache_mutex);
  return cache.runtime;
}

bool lies_under(const fs::path& path, const fs::path& root) {
  auto root_parts = text::components(root.native());
  // A root that names nothing contains nothing.
  if (root_parts.empty()) return false;
  auto parts = text::components(path.native());
  if (parts.size() < root_parts.size()) return false;
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (parts[i] != root_parts[i]) return false;
  }
  return true;
}

std::optional<std::string> test_mode_reason() {
  const char* fake = std::getenv("CORVELANE_FAKE_ENGINE");
  if (fake != nullptr && std::string_view(fake) == "1") return "CORVELANE_FAKE_ENGINE=1";

  auto home_value = platform::home();
  if (!home_value) return std::nullopt;
  fs::path home = resolved(*home_value);
  for (const fs::path& root : {temporary_folder(), fs::path("/tmp"), fs::path("/private/tmp")}) {
    fs::path real_root = resolved(root);
    if (lies_under(home, real_root))
      return "the home folder " + text::lossy_utf8(home.native()) + " lies under the temporary folder " +
             text::lossy_utf8(real_root.native());
  }
  return std::nullopt;
}

bool test_mode() { return test_mode_reason().has_value(); }

namespace {

// Whether `file`, links followed, is a regular file with at least one execute bit.
bool executable(const fs::path& file) {
  std::error_code ec;
  auto status = fs::status(file, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  using fs::perms;
  return (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

std::optional<fs::path> real_path(const fs::path& file) {
  std::error_code ec;
  auto real = fs::canonical(file, ec);
  if (ec) return std::nullopt;
  return real;
}

}  // namespace

std::optional<fs::path> find_binary(std::string_view path, std::string_view id, bool test_mode) {
  std::string variable = "CORVELANE_" + text::ascii_upper(id) + "_BIN";
  if (const char* named = std::getenv(variable.c_str())) {
    // A name that resolves is final, whether or not the resolution then fails.
    if (executable(named)) return real_path(named);
  }
  if (test_mode) return std::nullopt;
  for (auto folder : text::split(path, ':')) {
    fs::path dir(folder);
    if (folder.empty() || !dir.is_absolute()) continue;
    fs::path candidate = dir / id;
    if (executable(candidate)) return real_path(candidate);
  }
  return std::nullopt;
}

}  // namespace server::agents
