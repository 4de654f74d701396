// The login shell of the server's user.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/shell.hpp"
#include "support.hpp"

namespace {

// The shell of the password database, which stands in when SHELL is unset or not text.
std::string database_shell() {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_shell == nullptr || *entry->pw_shell == '\0') return "/bin/sh";
  return entry->pw_shell;
}

TEST(LoginShell, SHELLWhenItIsTextElseThePasswordDatabase) {
  struct Case {
    std::optional<std::string> shell;
    std::string expected;
  } cases[] = {
      {"/usr/bin/fish", "/usr/bin/fish"},
      {"", ""},  // set but empty is still taken
      {"not a path", "not a path"},
      {std::nullopt, database_shell()},
      {std::string("/bin/\xff"), database_shell()},
  };
  for (const auto& c : cases) {
    test::ScopedEnv shell("SHELL", c.shell);
    EXPECT_EQ(platform::login_shell(), c.expected) << c.shell.value_or("(unset)");
  }
}

}  // namespace
