#include "server/agents/engines.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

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

namespace server {

Engines::Engines(std::string user, std::string path, bool test_mode)
    : user(std::move(user)), test_mode(test_mode) {
  cache.runtime.path = std::move(path);
}

std::shared_ptr<Engines> Engines::create() {
  // Test mode is decided first, before the two variables are read.
  bool test = engines::test_mode();
  auto user = env_text("USER").value_or(engines::kDefaultUser);
  auto path = env_text("PATH").value_or(engines::kDefaultPath);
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

}  // namespace server

namespace engines {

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

bool test_mode() {
  const char* fake = std::getenv("CORVELANE_FAKE_ENGINE");
  if (fake != nullptr && std::string_view(fake) == "1") return true;

  const char* home_value = std::getenv("HOME");
  fs::path home = resolved(home_value ? fs::path(home_value) : fs::path());
  for (const fs::path& root : {temporary_folder(), fs::path("/tmp"), fs::path("/private/tmp")}) {
    if (lies_under(home, resolved(root))) return true;
  }
  return false;
}

}  // namespace engines
