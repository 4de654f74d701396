// The login-state readers as pure functions of a status command's answer, gemini's test of its
// credentials file and key, and the probe inside the engine check with the stub agent.
#include <gtest/gtest.h>

#include "server/agents/auth.hpp"
#include "server/agents/descriptor.hpp"
#include "stub.hpp"
#include "support.hpp"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// An expected auth object as JSON text, or "null" for none.
std::string shown(const std::optional<Json>& auth) { return auth ? auth->dump() : "null"; }

// The refusal is looked for before the login and counts whatever the exit status: "logged in
// before; now not logged in" holds both wordings and must give false. A login counts only on a
// successful exit, so the same ChatGPT line gives an object with true and null with false. ChatGPT
// goes before the API key when a line names both, and a login that names neither carries no
// "method". The hyphen is tolerated in the refusal alone: "not logged-in yet" gives false, but
// "Logged-in using ChatGPT" gives null.
TEST(LoginState, CodexReadsItsWordingLowerCasedAndTrustsALoginOnlyOnSuccess) {
  struct Case {
    bool success;
    std::string text, auth;
  } cases[] = {
      {false, "Not logged in", R"({"loggedIn":false})"},
      {true, "Not logged in", R"({"loggedIn":false})"},
      {false, "NOT LOGGED IN", R"({"loggedIn":false})"},
      {true, "Error: not logged-in yet", R"({"loggedIn":false})"},
      {true, "Logged in using ChatGPT", R"({"loggedIn":true,"method":"ChatGPT"})"},
      {false, "Logged in using ChatGPT", "null"},
      {true, "Logged in using an API key - sk-proj-***ABCD", R"({"loggedIn":true,"method":"API key"})"},
      {true, "LOGGED IN using an API KEY", R"({"loggedIn":true,"method":"API key"})"},
      // U+212A KELVIN SIGN lower-cases to "k" only under full Unicode case mapping.
      {true, "Logged in using an API \u212AEY", R"({"loggedIn":true,"method":"API key"})"},
      {true, "Logged in with ChatGPT, API key kept", R"({"loggedIn":true,"method":"ChatGPT"})"},
      {true, "Logged in", R"({"loggedIn":true})"},
      {true, "logged in before; now not logged in", R"({"loggedIn":false})"},
      {true, "Logged-in using ChatGPT", "null"},
      {true, "Signed in with ChatGPT", "null"},
      {true, "", "null"},
      {false, "", "null"},
  };
  // An absent answer compares as the text "null", so "cannot tell" stays distinct from a definite
  // {"loggedIn":false}.
  for (const auto& c : cases) EXPECT_EQ(shown(server::agents::codex_auth(c.success, c.text)), c.auth) << c.text;
}

// The whole text has to parse as one object whose top-level "loggedIn" is a boolean; a trailing
// warning, a second document, the string "true" or the number 1 each give null. The account is the
// first usable name: the email goes before the organization fields, and an empty or non-string
// value is passed over. In the row with email 3, an empty orgName, a null org and an array, only
// "organization" is left, hence "Org". An empty authMethod is kept as "", while one of another
// type is dropped.
TEST(LoginState, ClaudeTakesOneJsonDocumentWithABooleanLoggedIn) {
  struct Case {
    std::string text, auth;
  } cases[] = {
      {R"({"loggedIn":true,"authMethod":"claude.ai","orgName":"Acme"})",
       R"({"account":"Acme","loggedIn":true,"method":"claude.ai"})"},
      {R"({"loggedIn":true,"authMethod":"claude.ai","orgName":"Acme","email":"ann@example.org"})",
       R"({"account":"ann@example.org","loggedIn":true,"method":"claude.ai"})"},
      {R"({"loggedIn":true,"authMethod":"claude.ai","orgName":"Acme","email":""})",
       R"({"account":"Acme","loggedIn":true,"method":"claude.ai"})"},
      {R"({"loggedIn":true,"email":3,"orgName":"","org":null,"organizationName":["x"],"organization":"Org"})",
       R"({"account":"Org","loggedIn":true})"},
      {R"({"loggedIn":true,"org":"o","organizationName":"n"})", R"({"account":"o","loggedIn":true})"},
      {R"({"loggedIn":false,"authMethod":"none"})", R"({"loggedIn":false,"method":"none"})"},
      {R"({"loggedIn":false})", R"({"loggedIn":false})"},
      {R"({"loggedIn":true,"authMethod":""})", R"({"loggedIn":true,"method":""})"},
      {R"({"loggedIn":true,"authMethod":7})", R"({"loggedIn":true})"},
      {"{\"loggedIn\":true,\"authMethod\":\"claude.ai\"}\nWarning: update available", "null"},
      {R"({"loggedIn":true} {"loggedIn":true})", "null"},
      {R"({"loggedIn":"true"})", "null"},
      {R"({"loggedIn":1})", "null"},
      {R"({"status":{"loggedIn":true}})", "null"},
      {R"([{"loggedIn":true}])", "null"},
      {"true", "null"},
      {"Not logged in", "null"},
      {"", "null"},
  };
  // The comparison is on dumped text, and nlohmann's default object sorts its keys, so the
  // expected strings must list account, loggedIn, method in that order.
  for (const auto& c : cases) EXPECT_EQ(shown(server::agents::claude_auth(c.text)), c.auth) << c.text;
}

// A lone ESC takes one whole character with it, even a multi-byte one: "a ESC ESC [b" loses both
// ESCs and keeps "[b". A bracket sequence runs to its final letter and a non-ASCII character
// inside does not end it. A title or link command ends at BEL or at ESC and backslash, and a
// sequence that never ends swallows the rest of the text. Literals such as "\x07" "b" are split
// because a hex escape would otherwise take the b as another digit.
TEST(LoginState, EscapeSequencesAreDroppedCharacterByCharacter) {
  struct Case {
    std::string text, clean;
  } cases[] = {
      {"plain ● text", "plain ● text"},
      {"\x1b[1;31mred\x1b[0m", "red"},
      {"a\x1b[38;5;208mb", "ab"},
      {"a\x1b]8;;https://example.org\x07link\x1b]8;;\x07z", "alinkz"},
      {"a\x1b]0;title\x1b\\b", "ab"},
      // Inside an operating-system command an ESC always takes the next character along, a BEL too.
      {"a\x1b]0;x\x1b\x07still title\x07" "b", "ab"},
      {"a\x1b]0;x\x1bZy\x1b\\b", "ab"},
      {"a\x1b]0;never ended", "a"},
      {"a\x1b[12", "a"},
      {"a\x1bXb", "ab"},
      {"a\x1b\x1b[b", "a[b"},
      {"a\x1b\u25CFb", "ab"},
      {"a\x1b[\u25CF2mb", "ab"},
      {"ab\x1b", "ab"},
      {"\x1b", ""},
      {"", ""},
  };
  // The failure message prints the input through PrintToString so that the control characters show
  // as escapes instead of acting on the terminal.
  for (const auto& c : cases) EXPECT_EQ(server::agents::strip_escapes(c.text), c.clean) << testing::PrintToString(c.text);
}

// Escapes are stripped before matching, so a word cut by a colour code still counts. The number
// must be a nonzero unsigned 64-bit value with at most one plus sign, then blanks on the same
// line, then a lower-case word beginning with "credential": 18446744073709551615 passes and the
// next number overflows and fails. Otherwise a filled bullet line with a lower-case "oauth" or
// "api" is enough; the hollow bullet and "OAuth" are not.
TEST(LoginState, OpencodeFindsACountOfCredentialsOrABulletedProviderLine) {
  // This listing satisfies both rules, by its bulleted provider and by its count of 1; the shorter
  // rows below test each rule alone.
  const std::string kListing =
      "\xe2\x94\x8c  Credentials ~/.local/share/opencode/auth.json\n"
      "\xe2\x94\x82\n"
      "\xe2\x97\x8f  Anthropic oauth\n"
      "\xe2\x94\x82\n"
      "\xe2\x94\x94  1 credentials";
  struct Case {
    std::string text;
    bool logged_in;
  } cases[] = {
      {kListing, true},
      {"\x1b[90m\u2514\x1b[39m  \x1b[1m2\x1b[22m \x1b[2mcredentials\x1b[22m", true},
      {"\u2514  2 cred\x1b[1mentials", true},
      {"\u2514  \x1b]8;;file:///x\x07" "2\x1b]8;;\x07 credentials", true},
      {"\u2514  2 \x1b" "Xcredentials", true},
      {"\u2514  2 credentials\x1b", true},
      {"\u2514  0 credentials", false},
      {"\u2514  00 credentials", false},
      {"\u2514  007 credentials", true},
      {"\u2514  +2 credentials", true},
      {"\u2514  ++2 credentials", false},
      {"\u2514  -2 credentials", false},
      {"\u2514  + credentials", false},
      {"\u2514  2 Credentials", false},
      {"\u2514  2 credential", true},
      {"\u2514  2 credentialsfile", true},
      {"\u2514  2credentials", false},
      {"\u2514  2 new credentials", false},
      {"\u2514\t2\tcredentials", true},
      {"\u2514  18446744073709551615 credentials", true},
      {"\u2514  18446744073709551616 credentials", false},
      {"\u2514  2.5 credentials", false},
      {"2\ncredentials", false},
      {"\u25CF  Anthropic oauth", true},
      {"\u2022  OpenAI api", true},
      {"\x1b[32m\u25CF\x1b[0m  OpenAI \x1b[2mapi\x1b[0m\r\n", true},
      {"   Anthropic oauth", false},
      {"\u25CF  Anthropic OAuth", false},
      {"\u25CF  OpenAI API", false},
      {"\u25CF  Anthropic", false},
      {"\u25CF  Anthropic\noauth", false},
      {"\u25CB  Anthropic oauth", false},
      // The bullet inside an unended title command is gone with it.
      {"\x1b]0;\u25CF  Anthropic oauth", false},
      {"\u250C  Credentials\n\u2502\n\u2514  0 credentials", false},
      {"NOT LOGGED IN", false},
      {"", false},
  };
  // This reader never answers false: a listing with 0 credentials gives null, just as unrelated
  // text does.
  for (const auto& c : cases)
    EXPECT_EQ(shown(server::agents::opencode_auth(c.text)), c.logged_in ? R"({"loggedIn":true})" : "null")
        << testing::PrintToString(c.text);
}

// Either source is enough, and the file's content is not what decides: it only has to be a regular
// file, reached directly or through a link. An empty key, or one that is not valid UTF-8, counts
// as no key.
TEST(LoginState, GeminiLooksForItsCredentialsFileOrAKey) {
  struct Case {
    const char* name;
    const char* file;  // what .gemini/oauth_creds.json is: "file", "dir", "link", "dangling" or none
    // No value stands for a variable that is not set, which is a different case from one set to
    // the empty string.
    std::optional<std::string> key;
    bool logged_in;
  } cases[] = {
      {"neither", nullptr, std::nullopt, false},
      {"an empty key", nullptr, "", false},
      {"a key", nullptr, "not-a-real-key", true},
      {"a key that is not UTF-8", nullptr, "k\xff", false},
      {"the file", "file", std::nullopt, true},
      {"the file and an empty key", "file", "", true},
      {"a folder of that name", "dir", std::nullopt, false},
      {"a link to a file", "link", std::nullopt, true},
      {"a dangling link", "dangling", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh home, so a file, folder or link made for one row cannot sign in the
    // next.
    test::TempDir home("corvelane-gemini");
    fs::path creds = home / ".gemini/oauth_creds.json";
    // The parent folder is made for every row, also for those without credentials, because
    // create_symlink does not create missing parents.
    fs::create_directories(creds.parent_path());
    std::string kind = c.file ? c.file : "";
    if (kind == "file") test::write_file(creds, "{}");
    if (kind == "dir") fs::create_directories(creds);
    // Both kinds create the same link; only "link" also writes its target, so the two rows differ
    // just in whether following the link finds a file.
    if (kind == "link" || kind == "dangling") {
      if (kind == "link") test::write_file(home / "elsewhere.json", "{}");
      fs::create_symlink(home / "elsewhere.json", creds);
    }
    test::ScopedEnv home_env("HOME", home.path().string());
    test::ScopedEnv key_env("GEMINI_API_KEY", c.key);
    // Unlike the text readers, this one gives a definite object in every row, with false when
    // neither source is usable.
    EXPECT_EQ(server::agents::gemini_auth(), Json({{"loggedIn", c.logged_in}}));
  }
}

// Without a home (HOME unset or empty) no credentials file is looked for: the working folder never
// stands in for the home, so only the key counts.
TEST(GeminiAuth, WithoutAHomeOnlyTheKeyCounts) {
  // The working folder holds a credentials file on purpose: if a missing home turned into a
  // relative path, that file would be found and the first expectation would fail.
  test::TempDir work("corvelane-gemini-cwd");
  test::write_file(work / ".gemini/oauth_creds.json", "{}");
  // The working folder belongs to the whole process, so it is kept here and put back at the end,
  // before the temporary folder goes out of scope. The checks in between are EXPECT and not
  // ASSERT, since a failed ASSERT would return early and skip the restore.
  fs::path before = fs::current_path();
  fs::current_path(work.path());
  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    test::ScopedEnv home_env("HOME", home);
    {
      // The inner block ends this setting of the key before the next one starts, so the two do not
      // overlap.
      test::ScopedEnv key_env("GEMINI_API_KEY", std::nullopt);
      EXPECT_EQ(server::agents::gemini_auth(), Json({{"loggedIn", false}})) << home.value_or("(unset)");
    }
    test::ScopedEnv key_env("GEMINI_API_KEY", "not-a-real-key");
    EXPECT_EQ(server::agents::gemini_auth(), Json({{"loggedIn", true}})) << home.value_or("(unset)");
  }
  fs::current_path(before);
}

}  // namespace

namespace {

// One engine checked outside test mode with the stub agent as its program.
struct Checked {
  // The "auth" value of the engine's descriptor, JSON null when the login state could not be told.
  Json auth;
  // Every start of the stub during the check, including those that ask for the version or the
  // help.
  std::vector<test::Stub::Run> runs;
};

// Each control entry is a name and its content, such as "login-status.exit" with "1", telling the
// stub how to behave for one subcommand. They are set before the check runs, because the check
// starts the stub itself and gives no later chance to prepare it.
Checked check_stub(const std::string& id, const std::vector<std::pair<std::string, std::string>>& control) {
  test::Stub agent;
  for (const auto& [name, content] : control) agent.set(name, content);
  // The variable leads the stub to its control folder, so it must stay set until the check below
  // has ended.
  test::ScopedEnv env("STUB_CONTROL", agent.control().string());
  server::agents::Runtime runtime;
  runtime.path = "/usr/bin:/bin";
  runtime.binaries[id] = CORVELANE_STUB_AGENT;
  auto [descriptor, help] = test::run_co(server::agents::check_engine(id, runtime, false));
  // The runs are read while the stub object still exists, as it is destroyed on return.
  return {descriptor["auth"], agent.runs()};
}

// The runs that were neither "--version" nor "--help".
std::vector<test::Stub::Run> status_runs(const std::vector<test::Stub::Run>& runs) {
  // The whole argument list is compared, so only a run with exactly that one flag is left out and
  // a status command such as "login status" stays.
  std::vector<test::Stub::Run> status;
  for (const auto& run : runs)
    if (run.args != std::vector<std::string>{"--version"} && run.args != std::vector<std::string>{"--help"})
      status.push_back(run);
  return status;
}

// The rows show what the probe adds to the text readers. Codex's wording arrives on standard error
// and its exit status matters. Claude's exit status is ignored, but a line on standard error
// spoils its JSON and gives null. Opencode's reader takes only text, yet a failing exit still
// gives null for a listing that would otherwise sign it in.
TEST(LoginStateProbe, EachStatusCommandIsAskedAndReadByItsOwnRules) {
  const std::string kClaude = R"({"loggedIn":true,"authMethod":"claude.ai","orgName":"Acme"})";
  const std::string kClaudeEmail = R"({"loggedIn":true,"authMethod":"claude.ai","orgName":"Acme","email":"ann@example.org"})";
  struct Case {
    const char* what;
    std::string id;
    std::vector<std::pair<std::string, std::string>> control;
    std::string auth;
  } cases[] = {
      {"codex signed out, exit 1", "codex", {{"login-status.err", "Not logged in\n"}, {"login-status.exit", "1"}},
       R"({"loggedIn":false})"},
      {"codex with ChatGPT, exit 0", "codex", {{"login-status.err", "Logged in using ChatGPT\n"}},
       R"({"loggedIn":true,"method":"ChatGPT"})"},
      {"codex with ChatGPT, exit 1", "codex",
       {{"login-status.err", "Logged in using ChatGPT\n"}, {"login-status.exit", "1"}}, "null"},
      {"claude's JSON alone, its exit status ignored", "claude", {{"auth-status.out", kClaude}, {"auth-status.exit", "1"}},
       R"({"account":"Acme","loggedIn":true,"method":"claude.ai"})"},
      {"claude's JSON with an email", "claude", {{"auth-status.out", kClaudeEmail}},
       R"({"account":"ann@example.org","loggedIn":true,"method":"claude.ai"})"},
      {"claude's JSON and a line on standard error", "claude",
       {{"auth-status.out", kClaude}, {"auth-status.err", "Warning: a newer version is available\n"}}, "null"},
      {"claude saying nothing", "claude", {}, "null"},
      {"opencode listing a provider, exit 0", "opencode", {{"auth-list.out", "\u25CF  Anthropic oauth\n"}},
       R"({"loggedIn":true})"},
      {"opencode listing a provider, exit 1", "opencode",
       {{"auth-list.out", "\u25CF  Anthropic oauth\n"}, {"auth-list.exit", "1"}}, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = check_stub(c.id, c.control);
    EXPECT_EQ(checked.auth.dump(), c.auth);
    auto status = status_runs(checked.runs);
    // Exactly one status command may run; this is an ASSERT because the checks below index the
    // first run.
    ASSERT_EQ(status.size(), 1u);
    auto expected = c.id == "codex"    ? std::vector<std::string>{"login", "status"}
                    : c.id == "claude" ? std::vector<std::string>{"auth", "status"}
                                       : std::vector<std::string>{"auth", "list"};
    EXPECT_EQ(status[0].args, expected);
    // The path is the one given in the runtime, not that of the test process.
    EXPECT_EQ(status[0].var("PATH"), "/usr/bin:/bin");
    // With no input to read, a status command cannot sit waiting for an answer.
    EXPECT_EQ(status[0].stdin_target, "/dev/null");
    // A group id equal to the process id means that the command leads its own process group, apart
    // from the test's.
    EXPECT_EQ(status[0].group, status[0].pid);
  }
}

// The stub records every start, so a single recorded run with "--version" proves that the login
// state came from the file and the key alone.
TEST(LoginStateProbe, GeminiStartsNoProcessForItsLoginState) {
  struct Case {
    const char* what;
    bool file;
    std::optional<std::string> key;
    bool logged_in;
  } cases[] = {
      {"the credentials file", true, std::nullopt, true},
      {"a key", false, "not-a-real-key", true},
      {"neither", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir home("corvelane-gemini");
    if (c.file) test::write_file(home / ".gemini/oauth_creds.json", "{}");
    test::ScopedEnv home_env("HOME", home.path().string());
    test::ScopedEnv key_env("GEMINI_API_KEY", c.key);
    auto checked = check_stub("gemini", {});
    EXPECT_EQ(checked.auth, Json({{"loggedIn", c.logged_in}}));
    ASSERT_EQ(checked.runs.size(), 1u) << "only the version was asked";
    EXPECT_EQ(checked.runs[0].args, std::vector<std::string>{"--version"});
  }
}

// A timeout must discard output already received, or each row would read as signed in.
TEST(LoginStateProbe, AStatusCommandThatHangsLeavesAuthNullAndIsKilled) {
  // What each prints before it hangs would sign it in.
  for (auto [id, key, out] : {std::tuple{"claude", "auth-status", R"({"loggedIn":true})"},
                              std::tuple{"codex", "login-status", "Logged in using ChatGPT"},
                              std::tuple{"opencode", "auth-list", "\u25CF  Anthropic api"}}) {
    SCOPED_TRACE(id);
    // Ten minutes of sleep is meant to outlast the probe, so the check ends by giving up on the
    // command and not by the command's own exit.
    auto checked = check_stub(id, {{std::string(key) + ".out", out}, {std::string(key) + ".sleep", "600"}});
    EXPECT_EQ(checked.auth, nullptr);
    ASSERT_EQ(status_runs(checked.runs).size(), 1u);
    // Every run is checked, the version and help runs included, so no process of the check may be
    // left behind.
    for (const auto& run : checked.runs) EXPECT_TRUE(test::eventually_gone(run.pid));
  }
}

}  // namespace

