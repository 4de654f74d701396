/*
 * Checks how Engines takes its user, search path and test mode from the environment, how it hands
 * out its cache, and how folders are compared to decide test mode. Tests set their variables
 * through ScopedEnv before they call create() or test_mode(), and the old values come back when
 * the scope ends. TempFolder supplies real folders, because links can only be resolved on disk.
 * The environment belongs to the whole process, so these tests must not run at the same time in
 * several threads.
 */
#include "server/agents/engines.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Sets (or unsets, with nullopt) environment variables for one scope and restores them after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // A copy would hold the same saved values and restore them a second time, possibly over a later
  // change.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) apply(name, old);
  }
  void set(const std::string& name, std::optional<std::string> value) {
    // Only the first call for a name saves the old value. With USER=x, setting "a" and then "b"
    // still restores x; saving on the second call would restore "a".
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // The text is copied at once, because the pointer from getenv may no longer be valid after
      // setenv or unsetenv.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    // An empty string sets the variable to empty, while nullopt removes it. The tests rely on that
    // difference.
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // A nullopt entry means the variable was unset before, so restoring removes it again.
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh folder made by mkdtemp under `parent`, removed at the end of the test.
class TempFolder {
 public:
  explicit TempFolder(const fs::path& parent) {
    std::string pattern = (parent / "corvelane-engines-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the string itself, which is why it gets
    // writable data. The resolved path is kept, so that a parent that is itself a link does not
    // upset later comparisons. If the folder can't be made, path_ stays empty and ok() is false.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = fs::canonical(pattern);
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor. Links inside
    // the folder are removed without following them, so their targets are untouched.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  bool ok() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(Engines, StartsNeverRefreshedWithOwnPathAndNoBinaries) {
  ScopedEnv env;
  env.set("PATH", "/opt/a/bin:/usr/bin");
  auto engines = server::agents::Engines::create();
  EXPECT_EQ(engines->list(), nlohmann::json::array());
  auto runtime = engines->runtime();
  EXPECT_EQ(runtime.path, "/opt/a/bin:/usr/bin");
  EXPECT_TRUE(runtime.binaries.empty());
  EXPECT_FALSE(runtime.claude_effort);
  EXPECT_FALSE(runtime.codex_hook_trust);
  EXPECT_FALSE(runtime.codex_no_daemon);
  // The cache is read directly here, so its mutex is held for that.
  std::lock_guard lock(engines->cache_mutex);
  EXPECT_FALSE(engines->cache.refreshed_at.has_value());
}

TEST(Engines, UserNameComesFromUserWhenItIsValidText) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // Text that is not valid UTF-8, such as the lone byte \xff, is treated like an unset variable,
  // while valid non-ASCII text passes unchanged.
  for (const auto& c : std::vector<Case>{{"alice", "alice"},
                                         {"", ""},  // empty is kept, not replaced
                                         {std::nullopt, "Local user"},
                                         {std::string("bad\xff"), "Local user"},
                                         {"Zoë", "Zoë"}}) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env;
    env.set("USER", c.value);
    EXPECT_EQ(server::agents::Engines::create()->user, c.expected);
  }
}

TEST(Engines, SearchPathComesFromPathOrTheDefaultFolders) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // Expected when PATH is unset or not valid text. One bad byte rejects the whole value:
  // "/bin:/\xfe" does not keep its readable /bin. An empty PATH stays empty.
  const std::string fallback = "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin";
  for (const auto& c : std::vector<Case>{{"/x/bin:/y/bin", "/x/bin:/y/bin"},
                                         {"", ""},
                                         {std::nullopt, fallback},
                                         {std::string("/bin:/\xfe"), fallback}}) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env;
    env.set("PATH", c.value);
    EXPECT_EQ(server::agents::Engines::create()->runtime().path, c.expected);
  }
}

TEST(Engines, ListAndRuntimeAreCopiesOfTheCache) {
  server::agents::Engines engines("u", "/bin", false);
  {
    // The inner block releases the mutex before list() and runtime() are called.
    std::lock_guard lock(engines.cache_mutex);
    engines.cache.list = nlohmann::json::array({{{"id", "claude"}}});
    engines.cache.runtime.binaries["claude"] = "/usr/local/bin/claude";
    engines.cache.runtime.claude_effort = true;
  }
  auto list = engines.list();
  // Changes only the returned value; the next list() must still hold the single claude entry.
  list.push_back(1);
  EXPECT_EQ(engines.list(), nlohmann::json::array({{{"id", "claude"}}}));
  auto runtime = engines.runtime();
  EXPECT_EQ(runtime.binaries.at("claude"), fs::path("/usr/local/bin/claude"));
  EXPECT_TRUE(runtime.claude_effort);
  EXPECT_EQ(runtime.path, "/bin");
}

TEST(Engines, LiesUnderComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool expected;
  };
  // A plain prefix test would accept "/tmpx/a" under "/tmp", but the component "tmpx" differs from
  // "tmp". A trailing slash on either side makes no difference, a folder lies under itself, and an
  // empty root contains nothing.
  for (auto c : {Case{"/tmp", "/tmp", true}, Case{"/tmp/a/b", "/tmp", true}, Case{"/tmp/", "/tmp", true},
                 Case{"/tmp/a", "/tmp/", true}, Case{"/tmpx/a", "/tmp", false}, Case{"/tm", "/tmp", false},
                 Case{"/", "/tmp", false}, Case{"tmp/a", "/tmp", false}, Case{"/a", "", false},
                 Case{"", "/tmp", false}, Case{"/var/tmp/x", "/tmp", false}}) {
    SCOPED_TRACE(std::string(c.path) + " under " + c.root);
    EXPECT_EQ(server::agents::lies_under(c.path, c.root), c.expected);
  }
}

// Test mode from the environment. Folders outside every temporary root live under /var/tmp.
class EnginesTestMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips when a folder could not be made, or when /var/tmp resolves into /tmp, since the cases
    // that expect false need a home outside it.
    if (!outside_.ok() || !inside_.ok() || server::agents::lies_under(outside_.path(), fs::canonical("/tmp"))) {
      GTEST_SKIP() << "needs /var/tmp outside /tmp";
    }
    // Clears what the developer's shell may have set, as either variable could turn test mode on
    // by itself.
    env_.set("CORVELANE_FAKE_ENGINE", std::nullopt);
    env_.set("TMPDIR", std::nullopt);
    fs::create_directory(outside_.path() / "home");
  }

  fs::path outside_home() const { return outside_.path() / "home"; }

  // Declared before the folders, so it is destroyed after them and the environment is restored
  // last.
  ScopedEnv env_;
  TempFolder outside_{"/var/tmp"};
  TempFolder inside_{"/tmp"};
};

TEST_F(EnginesTestMode, OnlyTheExactValueOneOfTheFakeEngineVariableCounts) {
  // With the home outside the temporary roots and TMPDIR unset, only the variable can decide the
  // result.
  env_.set("HOME", outside_home().string());
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  for (const auto& c : std::vector<Case>{{"1", true},
                                         {"0", false},
                                         {"", false},
                                         {"true", false},
                                         {"1 ", false},
                                         {" 1", false},
                                         {"01", false},
                                         {std::nullopt, false}}) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    env_.set("CORVELANE_FAKE_ENGINE", c.value);
    EXPECT_EQ(server::agents::test_mode(), c.expected);
    EXPECT_EQ(server::agents::Engines::create()->test_mode, c.expected);
  }
}

TEST_F(EnginesTestMode, HomeUnderATemporaryRootByWholeComponents) {
  fs::create_directory(inside_.path() / "home");
  fs::create_directory(outside_.path() / "tmpdir");
  fs::create_directory(outside_.path() / "tmpdir" / "home");
  struct Case {
    std::string name;
    std::optional<std::string> home;
    std::optional<std::string> tmpdir;
    bool expected;
  };
  const auto out = outside_.path();
  for (const auto& c : std::vector<Case>{
           {"home under /tmp", (inside_.path() / "home").string(), std::nullopt, true},
           {"home is /tmp itself", "/tmp", std::nullopt, true},
           {"missing home under /tmp, compared unresolved", "/tmp/corvelane-missing/home", std::nullopt, true},
           {"missing home under /private/tmp", "/private/tmp/corvelane-missing", std::nullopt, true},
           {"home /tmpx is not under /tmp", "/tmpx/home", std::nullopt, false},
           {"home outside", outside_home().string(), std::nullopt, false},
           {"home outside, /tmp with a trailing slash", outside_home().string(), "/tmp/", false},
           {"home under TMPDIR", (out / "tmpdir" / "home").string(), (out / "tmpdir").string(), true},
           {"home equal to TMPDIR", (out / "tmpdir").string(), (out / "tmpdir").string(), true},
           {"home under TMPDIR given with dot components", (out / "tmpdir" / "home").string(),
            (out / "." / "tmpdir" / "").string(), true},
           {"empty TMPDIR contains nothing", outside_home().string(), "", false},
           {"HOME unset", std::nullopt, std::nullopt, false},
           {"HOME empty", "", std::nullopt, false},
       }) {
    SCOPED_TRACE(c.name);
    // Both variables are set in each round because env_ lasts for the whole test; a nullopt clears
    // what the round before left.
    env_.set("HOME", c.home);
    env_.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(server::agents::test_mode(), c.expected);
  }
}

// Both sides have their links resolved before they are compared.
TEST_F(EnginesTestMode, LinksAreResolvedOnBothSides) {
  fs::create_directory(inside_.path() / "real-home");
  // The target comes first and the new link second. This link sits under /var/tmp and leads into
  // /tmp; the next one leads the opposite way.
  fs::create_directory_symlink(inside_.path() / "real-home", outside_.path() / "link-into-tmp");
  fs::create_directory_symlink(outside_home(), inside_.path() / "link-out-of-tmp");
  fs::create_directory(outside_.path() / "real-tmpdir");
  fs::create_directory(outside_.path() / "real-tmpdir" / "home");
  fs::create_directory_symlink(outside_.path() / "real-tmpdir", outside_.path() / "tmpdir-link");

  env_.set("HOME", (outside_.path() / "link-into-tmp").string());
  EXPECT_TRUE(server::agents::test_mode()) << "a home reached through a link into /tmp";

  // By its text this home lies under /tmp, so comparing unresolved paths would wrongly give true.
  env_.set("HOME", (inside_.path() / "link-out-of-tmp").string());
  EXPECT_FALSE(server::agents::test_mode()) << "a link under /tmp whose target lies outside";

  env_.set("HOME", (outside_.path() / "real-tmpdir" / "home").string());
  // The texts "tmpdir-link" and "real-tmpdir/home" share no folder name, so the match depends on
  // resolving TMPDIR as well as HOME.
  env_.set("TMPDIR", (outside_.path() / "tmpdir-link").string());
  EXPECT_TRUE(server::agents::test_mode()) << "a temporary folder given through a link";
}

}  // namespace
