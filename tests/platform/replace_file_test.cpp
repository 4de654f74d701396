// The atomic replacement of a file: the new content whole with its mode, or the old file untouched
// and no new file left beside it; the same in two steps, where the rename waits for a commit. The full disk is a real small tmpfs (mounting needs root; the
// case skips elsewhere).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/fd.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;

// The names in `folder`, sorted.
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(ReplaceFile, WritesTheBytesWithTheModeGivenAndLeavesNothingElse) {
  struct Case {
    std::optional<std::string> before;
    std::string bytes;
    mode_t mode;
    bool sync;
  } cases[] = {
      {std::nullopt, "new", 0600, false},
      {"old content, longer than the new", "short", 0644, true},
      {"old", "", 0640, false},
      {"old", std::string(300000, 'x'), 0600, true},
  };
  mode_t umask_before = ::umask(077);
  for (const auto& c : cases) {
    test::TempDir dir("corvelane-replace");
    fs::path target = dir / "state.json";
    if (c.before) test::write_file(target, *c.before);
    EXPECT_EQ(platform::replace_file(target, c.bytes, c.mode, c.sync), 0);
    EXPECT_EQ(test::read_file(target), c.bytes);
    EXPECT_EQ(mode_of(target), c.mode);  // the umask does not narrow it
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"state.json"});
  }
  ::umask(umask_before);
}

TEST(ReplaceFile, AFailureLeavesTheOldFileAndNoNewOne) {
  test::TempDir dir("corvelane-replace");
  EXPECT_EQ(platform::replace_file(dir / "missing" / "state.json", "x", 0600, false), ENOENT);
  EXPECT_TRUE(names(dir.path()).empty());

  // A folder where the file should be: the rename fails and the folder stays.
  fs::create_directory(dir / "taken");
  EXPECT_EQ(platform::replace_file(dir / "taken", "x", 0600, true), EISDIR);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"taken"});
}

TEST(ReplaceFile, AFullDiskKeepsTheOldContent) {
  test::TempDir dir("corvelane-replace-disk");
  if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    const fs::path& at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{dir.path()};
  fs::path target = dir / "state.json";
  ASSERT_EQ(platform::replace_file(target, "old", 0600, true), 0);
  {
    std::ofstream filler(dir / "filler", std::ios::binary);
    std::string chunk(4096, 'f');
    while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) filler.flush();
  }
  EXPECT_EQ(platform::replace_file(target, std::string(65536, 'n'), 0600, true), ENOSPC);
  EXPECT_EQ(test::read_file(target), "old");
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"filler", "state.json"}));
}

TEST(StagedFile, TheTargetChangesOnlyAtTheCommitAndNothingElseIsLeft) {
  // What happens after the write: a commit, a drop without one, or a commit over a folder.
  enum class Then { commit, drop, commit_over_folder };
  struct Case {
    const char* name;
    bool named_temp;  // "state.tmp", which an earlier try left with other content and mode
    Then then;
    std::string want;  // the target's content afterwards (unused with a folder there)
    int commit_result;
  } cases[] = {
      {"fresh name, committed", false, Then::commit, "new", 0},
      {"named temporary file, committed", true, Then::commit, "new", 0},
      {"fresh name, dropped", false, Then::drop, "old", 0},
      {"named temporary file, dropped", true, Then::drop, "old", 0},
      {"rename refused", true, Then::commit_over_folder, "", EISDIR},
  };
  mode_t umask_before = ::umask(077);
  for (const auto& c : cases) {
    test::TempDir dir("corvelane-staged");
    fs::path target = dir / "state.json";
    fs::path temp = dir / "state.tmp";
    if (c.then == Then::commit_over_folder) fs::create_directory(target);
    else test::write_file(target, "old");
    if (c.named_temp) {
      test::write_file(temp, "an earlier, longer try");
      ::chmod(temp.c_str(), 0644);
    }
    std::optional<fs::path> named;
    if (c.named_temp) named = temp;
    {
      auto staged = platform::StagedFile::write(target, "new", 0640, true, named);
      ASSERT_TRUE(staged) << c.name;
      if (c.named_temp) {
        EXPECT_EQ(test::read_file(temp), "new") << c.name;
        EXPECT_EQ(mode_of(temp), 0640u) << c.name;
      }
      if (c.then != Then::commit_over_folder) EXPECT_EQ(test::read_file(target), "old") << c.name;
      if (c.then != Then::drop) {
        EXPECT_EQ(staged->commit(), c.commit_result) << c.name;
        EXPECT_EQ(staged->commit(), EINVAL) << c.name;
      }
    }
    if (c.then == Then::commit_over_folder) {
      EXPECT_TRUE(fs::is_directory(target)) << c.name;
    } else {
      EXPECT_EQ(test::read_file(target), c.want) << c.name;
      if (c.then == Then::commit) EXPECT_EQ(mode_of(target), 0640u) << c.name;
    }
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"state.json"}) << c.name;
  }
  ::umask(umask_before);
}

TEST(StagedFile, AWriteThatCannotStartLeavesNothing) {
  test::TempDir dir("corvelane-staged");
  fs::create_directories(dir / "state.tmp" / "in-the-way");
  auto staged = platform::StagedFile::write(dir / "state.json", "x", 0600, false, dir / "state.tmp");
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), EISDIR);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"state.tmp"});
  EXPECT_FALSE(fs::exists(dir / "state.json"));
}

}  // namespace
