// The directory walker that honours the ignore rules.
//
// A walk goes depth first, each folder before its contents, in the order the file system lists
// the entries. Hidden entries (names beginning with ".") are skipped with everything below them,
// symbolic links are reported but never followed, and an ignored folder is never entered. The
// rules come from the ".ignore" and ".gitignore" files of the walked folders and of the root's
// parent folders, from the exclude file of the enclosing repository and from the user's global
// ignore file; they apply whether or not the folder is inside a repository.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "server/files/ignore.hpp"

namespace server::files {

enum class Kind : std::uint8_t { file, dir, symlink, other };

struct Entry {
  std::string_view path;  // relative to the root, "/" between components, as raw bytes
  std::string_view name;  // the last component
  Kind kind;
  std::size_t depth;      // 1 for the root's own entries
};

// A lazy walk of one folder. The root itself is not reported; a root that cannot be opened
// gives no entries. Entries that cannot be read (a folder that cannot be opened, an entry whose
// type cannot be learnt) are left out.
class Walker {
 public:
  explicit Walker(std::string_view root);
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // The next entry, or nullptr at the end. The entry stays valid until the next call.
  const Entry* next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace server::files
