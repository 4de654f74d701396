/*
 * Exercises the ignore rules, the folder walk, lower-casing and the file search against real
 * folders on disk. Tests that need a tree build it in a temporary folder, walk or search it, and
 * compare the resulting relative paths with a hand-written list, with a second walk, or with the
 * verdict of the git program. The global ignore file is found through HOME and XDG_CONFIG_HOME, so
 * a test that walks has to pin both variables before its first walk. Those variables belong to the
 * whole process, and helper objects put them back when their scope ends. Folders marked by a
 * trailing "/" let plain string comparison tell a folder from a file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/unicode.hpp"
#include "server/files/ignore.hpp"
#include "server/files/walk.hpp"
#include "server/files/search.hpp"

namespace fs = std::filesystem;

namespace {

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  // A constructor can't use ASSERT, which returns from the function on failure, so a failed
  // creation is recorded with EXPECT.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ignore-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of tmpl,
    // which holds the real folder name afterwards.
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    // The temporary folder may itself lie behind a symbolic link. Resolving it here makes path()
    // an absolute path without links, so the links in a test are just those the test creates.
    path_ = fs::canonical(tmpl);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

  // Writes a file, creating its folders; a name ending in "/" makes a folder.
  void add(const std::string& rel, const std::string& content = "") const {
    // rel has to be relative: joining an absolute path with "/" would drop path_ and write outside
    // the temporary folder.
    fs::path p = path_ / rel;
    if (rel.ends_with('/')) {
      fs::create_directories(p);
      return;
    }
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // walk right after it sees the content. An existing file is truncated, which lets a test
    // replace a file that git has created.
    std::ofstream(p, std::ios::binary) << content;
  }

 private:
  fs::path path_;
};

// Sets an environment variable (or unsets it with nullopt) and restores it afterwards.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // pointer from getenv. An empty value is still a value: it is stored as "" and restored as
    // such, while a variable that was absent leaves old_ empty and is unset again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Just the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A home folder of its own, so that the user's real global ignore file plays no part.
struct IsolatedHome {
  // The order of the members matters. home is built first because home_var reads its path, and
  // destruction runs backwards, so both variables are restored before the folder they point to is
  // deleted.
  TempDir home;
  EnvVar home_var{"HOME", home.path().string()};
  EnvVar xdg_var{"XDG_CONFIG_HOME", std::nullopt};
};

// A regular file falls to the default branch and gets no suffix, so "src" is a file, "src/" a
// folder and "src@" a link.
std::string kind_suffix(server::files::Kind k) {
  switch (k) {
    case server::files::Kind::dir:
      return "/";
    case server::files::Kind::symlink:
      return "@";
    case server::files::Kind::other:
      return "?";
    default:
      return "";
  }
}

// Every entry of a walk: the relative path, "/" added for folders and "@" for links.
std::vector<std::string> walk(const fs::path& root) {
  std::vector<std::string> out;
  server::files::Walker walker(root.string());
  while (const server::files::Entry* e = walker.next()) out.push_back(std::string(e->path) + kind_suffix(e->kind));
  return out;
}

// Makes a comparison independent of the order in which the walk returns siblings. A set also hides
// an entry returned twice, so a test that cares about duplicates has to check the size of the
// vector from walk() too.
std::set<std::string> walk_set(const fs::path& root) {
  auto v = walk(root);
  return {v.begin(), v.end()};
}

// ASSERT needs a function returning void, and when it fails it leaves this helper only: the
// calling test is marked as failed but goes on. args is pasted into a shell command as it is, and
// git's own output is thrown away, so the failure message shows just the command.
void git(const fs::path& dir, const std::string& args) {
  std::string cmd = "git -C '" + dir.string() + "' " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Glob matching

TEST(IgnoreWildmatch, MatchesGlobsAgainstPaths) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"foo", "foo", true},
      {"foo", "bar", false},
      {"???", "foo", true},
      {"??", "foo", false},
      {"*", "foo", true},
      {"f*", "foo", true},
      {"*f", "foo", false},
      {"*foo*", "foo", true},
      {"*ob*a*r*", "foobar", true},
      {"*ab", "aaaaaaabababab", true},
      {"foo\\*", "foo*", true},
      {"foo\\*bar", "foobar", false},
      {"f\\\\oo", "f\\oo", true},
      {"*[al]?", "ball", true},
      {"[ten]", "ten", false},
      {"**[!te]", "ten", true},
      {"**[!ten]", "ten", false},
      {"t[a-g]n", "ten", true},
      {"t[!a-g]n", "ten", false},
      {"t[!a-g]n", "ton", true},
      {"t[^a-g]n", "ton", true},
      {"a[]]b", "a]b", true},
      {"a[]-]b", "a-b", true},
      {"a[]-]b", "a]b", true},
      {"a[]-]b", "aab", false},
      {"a[]a-]b", "aab", true},
      {"]", "]", true},
      {"[a-", "a", false},
      {"[[:alpha:]][[:digit:]][[:upper:]]", "a1B", true},
      {"[[:digit:][:upper:][:space:]]", "A", true},
      {"[[:digit:][:upper:][:space:]]", ".", false},
      {"[a-c[:digit:]x-z]", "5", true},
      {"[a-c[:digit:]x-z]", "q", false},
      // "*", "?" and classes stay inside one component.
      {"foo*bar", "foo/baz/bar", false},
      {"foo**bar", "foo/baz/bar", false},
      {"foo?bar", "foo/bar", false},
      {"foo[/]bar", "foo/bar", false},
      {"foo/*/bar", "foo/baz/bar", true},
      {"foo/*", "foo/a/b", false},
      {"*/foo", "bar/baz/foo", false},
      // "**" between slashes, at the start and at the end.
      {"foo/**/bar", "foo/bar", true},
      {"foo/**/bar", "foo/baz/bar", true},
      {"foo/**/bar", "foo/b/a/z/bar", true},
      {"foo/**/**/bar", "foo/bar", true},
      {"**/foo", "foo", true},
      {"**/foo", "XXX/foo", true},
      {"**/foo", "bar/baz/foo", true},
      {"**/bar*", "foo/bar/baz", false},
      {"**/bar/*", "deep/foo/bar/baz", true},
      {"**/bar/*", "deep/foo/bar", false},
      {"**/bar/**", "deep/foo/bar/baz/x", true},
      {"**/bar/*/*", "deep/foo/bar/baz/x", true},
      {"*/bar/**", "deep/foo/bar/baz/x", false},
      {"a/**", "a/b/c", true},
      {"a/**", "a", false},
      {"**", "a/b/c", true},
      // Quoted characters.
      {"\\#x", "#x", true},
      {"\\!x", "!x", true},
      {"a\\ ", "a ", true},
      {"a\\ ", "a", false},
      // "?" and classes take whole UTF-8 characters.
      {"caf?", "caf\xC3\xA9", true},
      {"caf??", "caf\xC3\xA9", false},
      {"caf[\xC3\xA9]", "caf\xC3\xA9", true},
      {"[\xC3\xA0-\xC3\xBC]", "\xC3\xA9", true},
      {"*?", "\xC3\xA9", true},
      {"*??", "\xC3\xA9", false},
      // A byte that is not UTF-8 is one character of its own, never a real letter.
      {"a?b", "a\xFF" "b", true},
      {"[\xC3\xBF]", "\xFF", false},
      {"[\xFF]", "\xFF", true},
  };
  // EXPECT lets the loop run on after a mismatch, so one run lists every failing row with its
  // pattern and path.
  for (const auto& c : cases) EXPECT_EQ(server::files::wildmatch(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
}

// ---------------------------------------------------------------------------------------------
// Lines of an ignore file

TEST(IgnoreRules, LinesMatchPathsRelativeToTheirFolder) {
  using M = server::files::Match;
  // lines is the content of an ignore file, and dir says whether path names a folder, since the
  // text of the path alone doesn't show it. The result has three values: allow means that a "!"
  // line decided, none that no line did, which leaves the decision to other files. For
  // "*.log\n!keep.log" and "keep.log" both lines match and the later one gives allow; with the
  // lines swapped the result is ignore. Literals such as "\xEF\xBB\xBF" "bom" are split because a
  // hex escape would otherwise swallow the "b".
  struct Case {
    const char* lines;
    const char* path;
    bool dir;
    M expected;
  } cases[] = {
      // A line without "/" matches the last component at any depth.
      {"*.log", "a.log", false, M::ignore},
      {"*.log", "deep/er/a.log", false, M::ignore},
      {"*.log", "a.log.txt", false, M::none},
      {"*.log", "logs.d/a.txt", false, M::none},
      {"build", "src/build", true, M::ignore},
      // A leading or middle "/" anchors the line to the file's folder.
      {"/build", "build", true, M::ignore},
      {"/build", "src/build", true, M::none},
      {"doc/frotz", "doc/frotz", false, M::ignore},
      {"doc/frotz", "a/doc/frotz", false, M::none},
      {"/*.c", "a.c", false, M::ignore},
      {"/*.c", "d/a.c", false, M::none},
      // A trailing "/" matches folders only.
      {"build/", "build", true, M::ignore},
      {"build/", "build", false, M::none},
      {"build/", "src/build", true, M::ignore},
      {"doc/out/", "doc/out", true, M::ignore},
      {"doc/out/", "doc/out", false, M::none},
      // Negation, and the last matching line wins.
      {"*.log\n!keep.log", "keep.log", false, M::allow},
      {"*.log\n!keep.log", "x.log", false, M::ignore},
      {"!keep.log\n*.log", "keep.log", false, M::ignore},
      {"*\n!*.c", "a.c", false, M::allow},
      {"*\n!*.c", "b", true, M::ignore},
      {"!", "!", false, M::none},
      // "**" in its three positions.
      {"**/logs", "logs", true, M::ignore},
      {"**/logs", "a/b/logs", true, M::ignore},
      {"**/logs/debug.log", "logs/debug.log", false, M::ignore},
      {"**/logs/debug.log", "a/logs/debug.log", false, M::ignore},
      {"**/logs/debug.log", "a/logs/x/debug.log", false, M::none},
      {"abc/**", "abc/x", false, M::ignore},
      {"abc/**", "abc/x/y", true, M::ignore},
      {"abc/**", "abc", true, M::none},
      {"a/**/b", "a/b", false, M::ignore},
      {"a/**/b", "a/x/y/b", false, M::ignore},
      {"a/**/b", "x/a/b", false, M::none},
      // Classes and "?".
      {"[abc].txt", "b.txt", false, M::ignore},
      {"[abc].txt", "d.txt", false, M::none},
      {"[!abc].txt", "d.txt", false, M::ignore},
      {"f?o", "foo", false, M::ignore},
      {"f?o", "fo", false, M::none},
      // Comments, quoted characters and trailing spaces.
      {"#notes", "#notes", false, M::none},
      {"\\#notes", "#notes", false, M::ignore},
      {"\\!bang", "!bang", false, M::ignore},
      {"!\\!bang", "!bang", false, M::allow},
      {"trail   ", "trail", false, M::ignore},
      {"trail   ", "trail ", false, M::none},
      {"space\\ ", "space ", false, M::ignore},
      {"space\\ ", "space", false, M::none},
      {"   ", " ", false, M::none},
      {"", "x", false, M::none},
      {"crlf\r\nother", "crlf", false, M::ignore},
      {"\xEF\xBB\xBF" "bom", "bom", false, M::ignore},
  };
  for (const auto& c : cases) {
    // Rules are built afresh for each row, so no line carries over into the next one.
    server::files::Rules rules(c.lines);
    EXPECT_EQ(rules.match(c.path, c.dir), c.expected) << "lines: " << c.lines << " path: " << c.path << (c.dir ? "/" : "");
  }
}

// Git itself is the reference for the lines: `git check-ignore` on the same file.
TEST(IgnoreRules, AgreeWithGit) {
  TempDir repo;
  git(repo.path(), "init -q");
  // The same text goes to git through .gitignore and straight to Rules, so a difference in a
  // verdict comes from how the lines are read, not from their content.
  const std::string lines =
      "*.o\n/root-only\nsub/anchored\nlogs/\n!logs/keep\n**/deep/*.tmp\ncache/**\n[Tt]emp*\n"
      "\\#hash\nsp\\ \n*.bak\n!important.bak\nx/**/y\n";
  repo.add(".gitignore", lines);
  struct Probe {
    std::string path;
    bool dir;
  } probes[] = {
      {"a.o", false},          {"s/a.o", false},        {"root-only", false},   {"s/root-only", false},
      {"sub/anchored", false}, {"q/sub/anchored", false}, {"logs", true},        {"logs", false},
      {"a/deep/x.tmp", false}, {"deep/x.tmp", false},   {"deep/a/x.tmp", false}, {"cache/z", false},
      {"cache", true},         {"Temp1", false},        {"temp", false},        {"xtemp", false},
      {"#hash", false},        {"sp ", false},          {"sp", false},          {"a.bak", false},
      {"important.bak", false}, {"x/y", false},         {"x/1/2/y", false},     {"z/x/y", false},
  };
  server::files::Rules rules(lines);
  for (const auto& p : probes) {
    // check-ignore needs the folder to exist to know a path is one.
    if (p.dir) repo.add(p.path + "/");
    std::string query = p.path;
    std::string cmd = "git -C '" + repo.path().string() + "' check-ignore -q --no-index '" + query + "'";
    // check-ignore exits with 0 for an ignored path and with another status otherwise. An error of
    // git would therefore read as "not ignored" here.
    bool git_ignores = std::system(cmd.c_str()) == 0;
    // git gives a yes or no, so allow and none both count as not ignored. "important.bak" is such
    // a case: "*.bak" matches it first and "!important.bak" then takes it back.
    EXPECT_EQ(rules.match(p.path, p.dir) == server::files::Match::ignore, git_ignores) << query;
    // The folder has to go before the next probe, because "logs" is asked first as a folder and
    // then as a file, and "logs/" ignores only the first. fs::remove deletes a folder only if it
    // is empty, which these are.
    if (p.dir) fs::remove(repo.path() / p.path);
  }
}

// ---------------------------------------------------------------------------------------------
// The global ignore file

TEST(IgnoreGlobalFile, FollowsGitConfigurationThenTheDefaultPlace) {
  // Both folders live through all the blocks below, so a file written in one block is still there
  // in the next. The variables are set again in each block.
  TempDir home, xdg;
  {
    EnvVar h("HOME", home.path().string());
    EnvVar x("XDG_CONFIG_HOME", std::nullopt);
    // The file doesn't exist at this point: the function returns the place to look, not proof that
    // something is there.
    EXPECT_EQ(server::files::global_ignore_file(), (home.path() / ".config/git/ignore").string());
  }
  {
    EnvVar h("HOME", home.path().string());
    // An empty XDG_CONFIG_HOME counts as unset. Taken literally, it would give the path
    // "/git/ignore".
    EnvVar x("XDG_CONFIG_HOME", "");
    EXPECT_EQ(server::files::global_ignore_file(), (home.path() / ".config/git/ignore").string());
  }
  {
    EnvVar h("HOME", home.path().string());
    EnvVar x("XDG_CONFIG_HOME", xdg.path().string());
    // XDG_CONFIG_HOME replaces "~/.config" as the base, and no configuration file exists yet to
    // override it.
    EXPECT_EQ(server::files::global_ignore_file(), (xdg.path() / "git/ignore").string());
    // The XDG configuration sets it; "~/.gitconfig" wins over it.
    xdg.add("git/config", "[core]\n\texcludesFile = /from/xdg\n");
    EXPECT_EQ(server::files::global_ignore_file(), "/from/xdg");
    // One line covers several rules of git's configuration format: section and key names ignore
    // case, quotes keep the blank in the value, "~/" becomes the home folder, and the text after
    // ";" is a comment. The [user] section before it must not disturb the search.
    home.add(".gitconfig", "[user]\n\tname = x\n[Core]\n  ExcludesFile = \"~/my ignore\" ; comment\n");
    EXPECT_EQ(server::files::global_ignore_file(), (home.path() / "my ignore").string());
  }
  {
    EnvVar h("HOME", std::nullopt);
    EnvVar x("XDG_CONFIG_HOME", std::nullopt);
    // With neither variable there is no base to build a path from, so the result is empty rather
    // than a relative path.
    EXPECT_EQ(server::files::global_ignore_file(), std::nullopt);
  }
}

// ---------------------------------------------------------------------------------------------
// The walker

TEST(IgnoreWalker, GoesDepthFirstWithEachFolderBeforeItsContents) {
  IsolatedHome isolated;
  TempDir root;
  // "e/" makes an empty folder, which must appear although nothing lies below it.
  for (const char* f : {"a/1", "a/2", "a/b/3", "a/b/c/4", "d/5", "6", "e/", "f/g/7"}) root.add(f);
  auto entries = walk(root.path());
  std::set<std::string> expected = {"a/",      "a/1",     "a/2",   "a/b/", "a/b/3", "a/b/c/",
                                    "a/b/c/4", "d/",      "d/5",   "6",    "e/",    "f/",
                                    "f/g/",    "f/g/7"};
  EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()), expected);
  // The set above would hide a repeated entry; equal sizes rule that out.
  ASSERT_EQ(entries.size(), expected.size());
  // Everything below a folder comes right after it, in one block.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].ends_with('/')) continue;
    // The "/" at the end of a folder's name makes the prefix test exact: "a/" covers "a/b/3" but
    // would not cover "ab". j stops at the first entry outside the block. For "a/" that is after
    // its five descendants.
    std::size_t j = i + 1;
    while (j < entries.size() && entries[j].starts_with(entries[i])) ++j;
    // A descendant found after the block means that the walk left the folder and came back to it
    // later.
    for (std::size_t k = j; k < entries.size(); ++k) EXPECT_FALSE(entries[k].starts_with(entries[i])) << entries[k];
  }
}

TEST(IgnoreWalker, SkipsHiddenEntriesAndEverythingBelowThem) {
  IsolatedHome isolated;
  TempDir top;
  // The root itself may be hidden; only what is below it counts.
  top.add(".proj/visible.txt");
  top.add(".proj/.env");
  top.add(".proj/.cache/data");
  // inner.txt has no leading dot itself; it must vanish because the folder above it is hidden.
  top.add(".proj/src/.hidden/inner.txt");
  top.add(".proj/src/main.c");
  EXPECT_EQ(walk_set(top.path() / ".proj"), (std::set<std::string>{"visible.txt", "src/", "src/main.c"}));
}

TEST(IgnoreWalker, ReportsSymbolicLinksWithoutFollowingThem) {
  IsolatedHome isolated;
  TempDir root, outside;
  outside.add("far/away.txt");
  root.add("real/file.txt");
  // If the walk followed this link, "linkdir/away.txt" would show up in the result.
  fs::create_directory_symlink(outside.path() / "far", root.path() / "linkdir");
  fs::create_symlink(root.path() / "real/file.txt", root.path() / "linkfile");
  // The target doesn't exist, so asking for the type of the target would fail; the entry must
  // still be reported as a link.
  fs::create_symlink(root.path() / "missing", root.path() / "dangling");
  EXPECT_EQ(walk_set(root.path()),
            (std::set<std::string>{"real/", "real/file.txt", "linkdir@", "linkfile@", "dangling@"}));
  // A root given through a link is walked.
  fs::create_directory_symlink(root.path() / "real", outside.path() / "to-real");
  // Only the root is resolved. Its entries are named relative to it, so neither "real" nor
  // "to-real" appears.
  EXPECT_EQ(walk_set(outside.path() / "to-real"), (std::set<std::string>{"file.txt"}));
}

TEST(IgnoreWalker, HonoursIgnoreFilesAtEveryLevelOutsideARepository) {
  IsolatedHome isolated;
  TempDir top;
  // The parent of the root: its lines match paths relative to itself.
  top.add(".gitignore", "from-parent.txt\n/proj/anchored-in-parent.txt\n/anchored-elsewhere.txt\n");
  // An .ignore file above the root applies as well, which is what hides proj/x.secret.
  top.add(".ignore", "*.secret\n");
  // "!vendor/keep.txt" has no effect, because "vendor/" ignores the folder and the walk never goes
  // in to reach the file.
  top.add("proj/.gitignore", "*.log\nbuild/\n/top-only.txt\nvendor/\n!vendor/keep.txt\n");
  // A deeper file overrides a higher one for its own folder: sub/keep.log returns while
  // proj/keep.log stays ignored. "local/" reaches no higher than sub, so proj/local/ is shown.
  top.add("proj/sub/.gitignore", "!keep.log\nlocal/\n");
  for (const char* f :
       {"proj/a.log", "proj/keep.log", "proj/sub/keep.log", "proj/sub/other.log", "proj/build/out.o",
        "proj/sub/build/out.o", "proj/top-only.txt", "proj/sub/top-only.txt", "proj/vendor/keep.txt",
        "proj/from-parent.txt", "proj/sub/from-parent.txt", "proj/anchored-in-parent.txt",
        "proj/anchored-elsewhere.txt", "proj/x.secret", "proj/sub/local/y", "proj/local/z", "proj/main.c"})
    top.add(f);
  // Anchored lines explain the less obvious names. "/top-only.txt" belongs to proj, so
  // sub/top-only.txt stays. "/anchored-elsewhere.txt" belongs to the parent folder and doesn't
  // match the file of that name inside proj, whereas "/proj/anchored-in-parent.txt" does hide its
  // file.
  EXPECT_EQ(walk_set(top.path() / "proj"),
            (std::set<std::string>{"sub/", "sub/keep.log", "sub/top-only.txt", "anchored-elsewhere.txt",
                                   "local/", "local/z", "main.c"}));
}

TEST(IgnoreWalker, IgnoreFilesComeBeforeGitignoreFilesWhateverTheirDepth) {
  IsolatedHome isolated;
  TempDir root;
  // The .ignore files are asked first, from the deepest up, and a .gitignore file decides only
  // when none of them did. For sub/a.tmp, sub/.ignore is silent and this "*.tmp" hides it, so the
  // nearer "!*.tmp" in sub/.gitignore comes too late. sub/deep.tmp is allowed by sub/.ignore
  // before this file is asked, and "!shown.bak" beats "*.bak" below.
  root.add(".ignore", "*.tmp\n!shown.bak\n");
  root.add(".gitignore", "*.bak\n");
  root.add("sub/.gitignore", "!*.tmp\n");
  root.add("sub/.ignore", "!deep.tmp\n");
  for (const char* f : {"sub/a.tmp", "sub/deep.tmp", "shown.bak", "hidden.bak"}) root.add(f);
  EXPECT_EQ(walk_set(root.path()), (std::set<std::string>{"sub/", "sub/deep.tmp", "shown.bak"}));
}

TEST(IgnoreWalker, NeverEntersAnIgnoredFolder) {
  IsolatedHome isolated;
  TempDir root;
  root.add(".gitignore", "node_modules/\n");
  // This line would bring everything in the folder back if it were read. It lies inside an ignored
  // folder, so it never is.
  root.add("node_modules/.gitignore", "!*\n");
  root.add("node_modules/pkg/index.js");
  // "node_modules/" has no other slash and so matches at any depth, here below web.
  root.add("web/node_modules/pkg/index.js");
  root.add("web/app.js");
  EXPECT_EQ(walk_set(root.path()), (std::set<std::string>{"web/", "web/app.js"}));
}

TEST(IgnoreWalker, UsesTheRepositoryExcludeFileAndStopsGitignoreFilesAtTheRepositoryTop) {
  IsolatedHome isolated;
  TempDir top;
  // A .gitignore above the repository doesn't reach into it, so repo/above.txt stays visible. The
  // .ignore file beside it isn't bound to repositories and hides repo/everywhere.txt.
  top.add(".gitignore", "above.txt\n");
  top.add(".ignore", "everywhere.txt\n");
  // The folder has to exist before git is called, since "git -C" changes into it first.
  top.add("repo/");
  git(top.path() / "repo", "init -q");
  // "/src/anchored.txt" is anchored to the top of the repository, not to .git/info where the file
  // lies and not to the root of the walk. It hides src/anchored.txt even when the walk starts in
  // src, and leaves the anchored.txt at the top alone.
  top.add("repo/.git/info/exclude", "excluded.txt\n/src/anchored.txt\n");
  for (const char* f : {"repo/src/excluded.txt", "repo/src/anchored.txt", "repo/anchored.txt", "repo/above.txt",
                        "repo/everywhere.txt", "repo/src/main.c", "above.txt"})
    top.add(f);
  // Walked from the repository's top.
  EXPECT_EQ(walk_set(top.path() / "repo"),
            (std::set<std::string>{"src/", "src/main.c", "anchored.txt", "above.txt"}));
  // Walked from a folder inside it: the exclude file still applies, relative to the top.
  EXPECT_EQ(walk_set(top.path() / "repo/src"), (std::set<std::string>{"main.c"}));
  // Outside the repository the file above it applies.
  EXPECT_EQ(walk_set(top.path()).count("above.txt"), 0u);
}

TEST(IgnoreWalker, ExcludeFileOfALinkedWorktree) {
  IsolatedHome isolated;
  TempDir top;
  top.add("main/");
  git(top.path() / "main", "init -q");
  // A worktree is checked out from a commit, so there has to be one, and --allow-empty permits it
  // without files. The name and address are given on the command line because the isolated home
  // holds no git configuration to take them from.
  git(top.path() / "main", "-c user.name=t -c user.email=t@t commit -q --allow-empty -m init");
  git(top.path() / "main", "worktree add -q ../linked");
  // In a linked worktree ".git" is a file that points into the main repository, and info/exclude
  // is shared from there. The walk of "linked" must therefore follow that pointer to find this
  // line.
  top.add("main/.git/info/exclude", "shared-exclude.txt\n");
  top.add("linked/shared-exclude.txt");
  top.add("linked/kept.txt");
  EXPECT_EQ(walk_set(top.path() / "linked"), (std::set<std::string>{"kept.txt"}));
}

TEST(IgnoreWalker, HonoursTheGlobalIgnoreFile) {
  // The test sets the variables block by block, as it needs the home folder itself in order to
  // write the global files into it.
  TempDir home, xdg, root;
  root.add("a.swp");
  root.add("sub/b.swp");
  root.add("sub/anchored.txt");
  root.add("anchored.txt");
  root.add("keep.txt");
  // Lines in the tree outrank the global file: every block expects keep.txt, although two of the
  // global files ignore it.
  root.add(".gitignore", "!keep.txt\n");
  {
    EnvVar h("HOME", home.path().string());
    EnvVar x("XDG_CONFIG_HOME", std::nullopt);
    // An anchored line in the global file is relative to the root of the walk, not to the home
    // folder: it hides anchored.txt at the top but not sub/anchored.txt.
    home.add(".config/git/ignore", "*.swp\n/anchored.txt\nkeep.txt\n");
    EXPECT_EQ(walk_set(root.path()), (std::set<std::string>{"sub/", "sub/anchored.txt", "keep.txt"}));
  }
  {
    EnvVar h("HOME", home.path().string());
    EnvVar x("XDG_CONFIG_HOME", xdg.path().string());
    // The file under ~/.config still exists from the block before, but a set XDG_CONFIG_HOME
    // replaces it rather than adding to it. That is why a.swp is back in the result.
    xdg.add("git/ignore", "sub/\n");
    EXPECT_EQ(walk_set(root.path()), (std::set<std::string>{"a.swp", "anchored.txt", "keep.txt"}));
  }
  {
    EnvVar h("HOME", home.path().string());
    EnvVar x("XDG_CONFIG_HOME", std::nullopt);
    home.add(".gitconfig", "[core]\n\texcludesfile = ~/custom-ignore\n");
    // A configured excludesfile likewise replaces the default place, so the "*.swp" lines written
    // earlier no longer count. Without a slash "anchored.txt" matches at both levels, which
    // removes sub/anchored.txt too.
    home.add("custom-ignore", "keep.txt\nanchored.txt\n");
    EXPECT_EQ(walk_set(root.path()), (std::set<std::string>{"a.swp", "sub/", "sub/b.swp", "keep.txt"}));
  }
}

TEST(IgnoreWalker, AMissingRootGivesNothing) {
  IsolatedHome isolated;
  TempDir root;
  EXPECT_TRUE(walk(root.path() / "missing").empty());
  root.add("file");
  // A root that is a regular file gives an empty walk rather than an entry for itself.
  EXPECT_TRUE(walk(root.path() / "file").empty());
  EXPECT_TRUE(walk("").empty());
}

// ---------------------------------------------------------------------------------------------
// Lower-casing

TEST(FileSearch, LowercaseIsTheFullUnicodeMapping) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"README.Md", "readme.md"},
      {"\xC3\x84PFEL \xC3\x89T\xC3\x89", "\xC3\xA4pfel \xC3\xA9t\xC3\xA9"},     // ÄPFEL ÉTÉ
      {"\xC4\xB0", "i\xCC\x87"},                                              // İ: i and a combining dot
      {"I", "i"},                                                             // never the dotless i
      {"\xC7\x85", "\xC7\x86"},                                               // titlecase Dž
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},               // ΣΑΣ: final sigma at the end
      {"\xCE\xA3", "\xCF\x83"},                                               // a lone sigma is not final
      {"\xCE\x91\xCE\xA3 x", "\xCE\xB1\xCF\x82 x"},                           // final before a blank
      {"\xCE\x91\xCE\xA3.txt", "\xCE\xB1\xCF\x83.txt"},                       // "." does not end the word
      {"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1"},             // not final inside a word
      {"\xCE\x91\xCE\xA3/x", "\xCE\xB1\xCF\x82/x"},
      {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // ПРИВЕТ
      {"a\xFF" "B", "a\xEF\xBF\xBD" "b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::lowercase(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------------------------------------
// The search

namespace {

// The match texts of a whole walk of regular files and folders, in walk order.
std::vector<std::string> all_match_texts(const fs::path& root, const std::string& label) {
  std::vector<std::string> out;
  server::files::Walker walker(root.string());
  // Links and other kinds are left out, as the search doesn't offer them. What remains is the
  // label, "/", the relative path and, for a folder, one more "/", so the expected values keep the
  // walk's own order without the test guessing it.
  while (const server::files::Entry* e = walker.next()) {
    if (e->kind == server::files::Kind::file)
      out.push_back(label + "/" + std::string(e->path));
    else if (e->kind == server::files::Kind::dir)
      out.push_back(label + "/" + std::string(e->path) + "/");
  }
  return out;
}

std::vector<std::string> json_strings(const nlohmann::json& j) {
  std::vector<std::string> out;
  // get throws for an element that isn't a string, so an answer of the wrong shape fails the test.
  for (const auto& v : j) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

TEST(FileSearch, AnEmptySearchAnswersTheFirstEightEntriesWithFoldersMarked) {
  IsolatedHome isolated;
  TempDir root;
  for (int i = 0; i < 6; ++i) root.add("dir" + std::to_string(i) + "/file" + std::to_string(i) + ".txt");
  auto expected = all_match_texts(root.path(), "app");
  // The check comes before the resize, because resizing a shorter vector would pad it with empty
  // strings instead of cutting it. Six folders with one file each make twelve entries.
  ASSERT_EQ(expected.size(), 12u);
  expected.resize(8);
  auto answer = server::files::search_answer(root.path().string(), "app", "");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_array());
  EXPECT_EQ(json_strings(*answer), expected);
  int folders = 0;
  // A folder is followed directly by its one file, so the first eight entries are four such pairs
  // and hold four folders.
  for (const auto& m : expected) folders += m.ends_with('/');
  EXPECT_GE(folders, 4);
}

TEST(FileSearch, MatchesCaseInsensitivelyAnywhereInTheMatchText) {
  IsolatedHome isolated;
  TempDir root;
  root.add("docs/readme.md");
  root.add("src/lib/mod.rs");
  root.add("src/mylib");
  root.add("\xC3\xA4pfel.txt");  // äpfel.txt
  // The query is looked up in the whole text "app/...", label included. "lib/" doesn't find
  // src/mylib, whose text ends without a slash, while "MYLIB" does. "app/app" finds nothing
  // because the label stands once at the front.
  struct Case {
    const char* query;
    std::set<std::string> expected;
  } cases[] = {
      {"README", {"app/docs/readme.md"}},
      {"\xC3\x84PFEL", {"app/\xC3\xA4pfel.txt"}},
      // A folder's match text ends in "/", so "lib/" finds the folder and what is in it only.
      {"lib/", {"app/src/lib/", "app/src/lib/mod.rs"}},
      {"src/lib", {"app/src/lib/", "app/src/lib/mod.rs"}},
      {"app/src/", {"app/src/", "app/src/lib/", "app/src/lib/mod.rs", "app/src/mylib"}},
      {"MYLIB", {"app/src/mylib"}},
      {"nothing-like-it", {}},
      {"app/app", {}},
  };
  for (const auto& c : cases) {
    auto got = server::files::search(root.path().string(), "app", c.query);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.expected) << c.query;
    // Comparing as sets ignores the order but would also hide a result given twice; the size shows
    // it.
    EXPECT_EQ(got.size(), c.expected.size()) << c.query;
  }
}

TEST(FileSearch, TheWorkspaceNameAndTheSlashMatchEveryEntry) {
  IsolatedHome isolated;
  TempDir root;
  for (int i = 0; i < 5; ++i) root.add("f" + std::to_string(i));
  root.add("d/");
  auto all = all_match_texts(root.path(), "My Project");
  // Six entries stay below the limit of eight, so a query that matches everything has to return
  // the complete list, in walk order.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(server::files::search(root.path().string(), "My Project", "PROJECT"), all);
  EXPECT_EQ(server::files::search(root.path().string(), "My Project", "/"), all);
  // The match may span a blank, here the one inside the label "My Project".
  EXPECT_EQ(server::files::search(root.path().string(), "My Project", "y p"), all);
}

TEST(FileSearch, StopsAtTheEighthMatchInWalkOrder) {
  IsolatedHome isolated;
  TempDir root;
  // Misses are mixed in so that the limit must count matches and not visited entries. The twenty
  // hits and the nested one make 21; the folders "nested/" and "nested/deeper/" don't contain
  // "hit".
  for (int i = 0; i < 20; ++i) {
    root.add("hit" + std::to_string(i) + ".txt");
    root.add("miss" + std::to_string(i) + ".txt");
  }
  root.add("nested/deeper/hit-deep.txt");
  std::vector<std::string> expected;
  for (const auto& m : all_match_texts(root.path(), "ws"))
    if (m.find("hit") != std::string::npos) expected.push_back(m);
  ASSERT_EQ(expected.size(), 21u);
  // Which siblings come first depends on the file system, so the first eight are taken from a walk
  // of the same tree instead of being written out.
  expected.resize(8);
  auto answer = server::files::search_answer(root.path().string(), "ws", "HIT");
  ASSERT_TRUE(answer);
  EXPECT_EQ(json_strings(*answer), expected);
}

TEST(FileSearch, HiddenIgnoredAndLinkedEntriesNeverAppear) {
  IsolatedHome isolated;
  TempDir top;
  top.add("ws/.gitignore", "*.log\ndist/\n");
  top.add("ws/app.log");
  top.add("ws/dist/bundle.js");
  top.add("ws/.env");
  top.add("ws/.config/settings.json");
  top.add("ws/src/main.js");
  // Both links point to visible entries inside the workspace, so only their being links can keep
  // them out.
  fs::create_symlink(top.path() / "ws/src/main.js", top.path() / "ws/link.js");
  fs::create_directory_symlink(top.path() / "ws/src", top.path() / "ws/linkdir");
  ::mkfifo((top.path() / "ws/pipe").c_str(), 0600);
  // The limit is raised from the default eight, so an entry that wrongly appears can't be hidden
  // by the cut-off.
  auto everything = server::files::search((top.path() / "ws").string(), "ws", "", 100);
  EXPECT_EQ(std::set<std::string>(everything.begin(), everything.end()),
            (std::set<std::string>{"ws/src/", "ws/src/main.js"}));
  // Asking for each name directly must find nothing either, so being left out doesn't depend on an
  // empty query.
  for (const char* q : {"log", "dist", "bundle", ".env", "config", "link", "pipe"})
    EXPECT_TRUE(server::files::search((top.path() / "ws").string(), "ws", q).empty()) << q;
}

TEST(FileSearch, InvalidUtf8InNamesIsReplaced) {
  IsolatedHome isolated;
  TempDir root;
  root.add("bad\xFFname.txt");
  // The stored name holds the raw byte, while the search compares and returns text with U+FFFD in
  // its place. The result is therefore valid UTF-8, but not byte for byte the name on disk.
  auto got = server::files::search(root.path().string(), "ws", "\xEF\xBF\xBD" "NAME");
  EXPECT_EQ(got, (std::vector<std::string>{"ws/bad\xEF\xBF\xBDname.txt"}));
}

TEST(FileSearch, SearchTextIsLimitedTo1024Bytes) {
  IsolatedHome isolated;
  TempDir root;
  root.add("x");
  // Exactly 1024 bytes is still accepted. The answer is an empty array, because "ws/x" contains no
  // such run, and this separates "no match" from the error one byte later.
  auto ok = server::files::search_answer(root.path().string(), "ws", std::string(1024, 'x'));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, nlohmann::json::array());
  auto too_long = server::files::search_answer(root.path().string(), "ws", std::string(1025, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().status, 400);
  EXPECT_EQ(too_long.error().message, "Search query too long");
  // The same boundary holds for the check on its own, without a folder to search.
  EXPECT_TRUE(server::files::check_search_query(std::string(1024, 'a')));
  EXPECT_FALSE(server::files::check_search_query(std::string(1025, 'a')));
}

TEST(FileSearch, ReadsTheFolderAndLabelFromTheRecord) {
  IsolatedHome isolated;
  TempDir root;
  root.add("main.rs");
  nlohmann::json record = {{"id", "w1"}, {"name", "app"}, {"path", root.path().string()}, {"pinned", false}};
  // The record supplies both values: "path" is the folder to search and "name" becomes the label
  // in front of the results.
  EXPECT_EQ(*server::files::search_answer(record, "MAIN"), nlohmann::json::array({"app/main.rs"}));
  record["name"] = 7;  // not text: the empty label
  EXPECT_EQ(*server::files::search_answer(record, "main"), nlohmann::json::array({"/main.rs"}));
  record.erase("path");
  // A record without a path gives an empty list instead of an error, although an empty query would
  // otherwise match every entry. A path to a folder that doesn't exist ends the same way.
  EXPECT_EQ(*server::files::search_answer(record, ""), nlohmann::json::array());
  record["path"] = (root.path() / "missing").string();
  EXPECT_EQ(*server::files::search_answer(record, ""), nlohmann::json::array());
}
