/*
 * Writes bytes completely to a descriptor and replaces files by writing a temporary file and
 * renaming it. StagedFile::write prepares the file, commit renames it, and the destructor removes
 * one never committed. replace_file runs these steps in order and can flush the folder afterwards.
 */
#include "platform/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace platform {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A partial write drops what was written: 4 of 10 bytes leaves 6 for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::expected<StagedFile, int> StagedFile::write(const std::filesystem::path& path, std::string_view bytes,
                                                 mode_t mode, bool sync, std::optional<std::filesystem::path> temp) {
  UniqueFd out;
  std::string name;
  if (temp) {
    name = temp->native();
    out.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  } else {
    name = path.native() + ".XXXXXX";
    out.reset(::mkostemp(name.data(), O_CLOEXEC));
  }
  if (!out) return std::unexpected(errno);
  // From here an early return removes the temporary file through the destructor; errno is copied
  // before that runs.
  StagedFile staged(path, name);
  // A file that was there keeps its mode through O_CREAT, and mkostemp takes the umask.
  if (::fchmod(out.get(), mode) != 0) return std::unexpected(errno);
  if (int err = write_all(out.get(), bytes)) return std::unexpected(err);
  if (sync && ::fsync(out.get()) != 0) return std::unexpected(errno);
  // Released first so that UniqueFd does not close it again; close itself can report a write
  // error.
  if (::close(out.release()) != 0) return std::unexpected(errno);
  return staged;
}

StagedFile::~StagedFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

int StagedFile::commit() {
  if (temp_.empty()) return EINVAL;
  int err = ::rename(temp_.c_str(), path_.c_str()) != 0 ? errno : 0;
  if (err) ::unlink(temp_.c_str());
  temp_.clear();
  return err;
}

int replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode, bool sync) {
  auto staged = StagedFile::write(path, bytes, mode, sync);
  if (!staged) return staged.error();
  if (int err = staged->commit()) return err;
  // The rename has already happened, so an error here comes with the new content in place.
  if (sync) {
    std::filesystem::path folder = path.parent_path();
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno;
    if (::fsync(dir.get()) != 0) return errno;
  }
  return 0;
}

}  // namespace platform
