// A batch of small files read in one go: each gives its first bytes or the error of its open, a
// link is never followed, a named pipe does not hold the batch up, and the batch is usable again
// once cleared. Where the kernel offers no io_uring the batch is absent and the cases skip.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/fd.hpp"
#include "platform/read_batch.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using platform::ReadBatch;

TEST(ReadBatch, EachFileGivesItsBytesOrTheErrorOfItsOpen) {
  ReadBatch* batch = ReadBatch::of_thread();
  if (!batch) GTEST_SKIP() << "no io_uring here";
  test::TempDir dir;
  test::TempDir outside;
  test::write_file(dir / "a.txt", "one\ntwo\n");
  test::write_file(dir / "empty", "");
  test::write_file(dir / "big", std::string(ReadBatch::kBytes + 10, 'x'));
  test::write_file(outside / "o.txt", "out\n");
  fs::create_symlink("a.txt", dir / "link");
  fs::create_symlink(outside / "o.txt", dir / "out");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir / "sub");
  platform::UniqueFd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);

  struct Case {
    std::string name;
    std::size_t bytes;
    int error;
    std::string got;
  } cases[] = {
      {"a.txt", 100, 0, "one\ntwo\n"},
      {"a.txt", 3, 0, "one"},
      {"empty", 100, 0, ""},
      {"big", ReadBatch::kBytes + 100, 0, std::string(ReadBatch::kBytes, 'x')},
      {"missing", 10, -ENOENT, ""},
      {"link", 10, -ELOOP, ""},
      {"out", 10, -ELOOP, ""},
      {"..", 10, -EXDEV, ""},
      {"pipe", 10, 0, ""},  // no writer: at its end at once
      {"sub", 10, -EISDIR, ""},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) ASSERT_TRUE(batch->add(folder.get(), c.name, c.bytes));
    batch->run();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      auto got = batch->got(i);
      EXPECT_EQ(got.error, cases[i].error) << cases[i].name;
      EXPECT_EQ(got.bytes, cases[i].got) << cases[i].name;
    }
    batch->clear();
  }
}

TEST(ReadBatch, TakesAtMostItsFilesAndReadsAFullBatch) {
  ReadBatch* batch = ReadBatch::of_thread();
  if (!batch) GTEST_SKIP() << "no io_uring here";
  test::TempDir dir;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < ReadBatch::kFiles; ++i) {
    names.push_back("f" + std::to_string(i));
    test::write_file(dir / names.back(), std::string(i, '\n'));
  }
  platform::UniqueFd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const auto& name : names) ASSERT_TRUE(batch->add(folder.get(), name, ReadBatch::kBytes));
  EXPECT_FALSE(batch->add(folder.get(), names[0], ReadBatch::kBytes));
  EXPECT_EQ(batch->size(), ReadBatch::kFiles);
  batch->run();
  for (std::size_t i = 0; i < ReadBatch::kFiles; ++i) EXPECT_EQ(batch->got(i).bytes, std::string(i, '\n'));
  batch->clear();
  EXPECT_EQ(batch->size(), 0u);
}

}  // namespace
