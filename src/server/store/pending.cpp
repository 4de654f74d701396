// The pending file: writes that the store refused until a stop, handed to the next start in
// "{path}.pending" beside the database. Its format, writing, reading and removal live here.
//
// The file is a sequence of batches, one per stop that wrote it. A batch starts with the line
// {"batch": "<32 hex digits, random>"} and goes on with one JSON object per line: {"put": table,
// "parent", "record"}, {"resume": {"owner", "engine", "id"}}, {"usage": {"engine", "tokens", "at"}}
// or {"limits": {"engine", "windows"}}. Lines before any batch line (files of earlier builds) are a
// batch whose id is their hash.
//
// Stored exactly once: the start stores every batch that the table `pending_batches` does not name
// yet, and names it there, in one transaction; only then is the file removed, and the names go once
// it is. A crash between the two, or a removal that keeps failing, stores nothing twice.
//
// The name is the store's own: it is opened without following a link and without blocking, and
// anything but a regular file there moves aside.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/fd.hpp"
#include "server/core/fd.hpp"
#include "server/core/log.hpp"
#include "server/core/record.hpp"
#include "server/store/db.hpp"
#include "server/store/files.hpp"
#include "server/store/sqlite.hpp"

namespace server {

using nlohmann::json;

namespace {

constexpr std::string_view kTarget = logging::target::server;

std::string line_of(const json& op) { return compact(op) + "\n"; }

std::optional<Table> table_named(std::string_view name) {
  for (std::size_t i = 0; i < kTableCount; ++i)
    if (table_name(static_cast<Table>(i)) == name) return static_cast<Table>(i);
  return std::nullopt;
}

std::string pending_name(const Keeper& keeper) { return keeper.path().string() + ".pending"; }

// A new batch's id: 128 random bits in hex.
std::string new_batch_id() {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) break;
  }
  std::string id;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    id += hex;
  }
  return id;
}

// FNV-1a, for the id of lines that came without one.
std::string hash_id(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  char out[32];
  std::snprintf(out, sizeof out, "lines-%016llx", static_cast<unsigned long long>(h));
  return out;
}

struct Batch {
  std::string id;
  std::vector<std::string_view> lines;
};

std::vector<Batch> batches_of(std::string_view text) {
  std::vector<Batch> batches;
  std::size_t unnamed_from = std::string_view::npos, unnamed_to = 0;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(from, end - from);
    std::size_t at = from;
    from = end + 1;
    if (line.empty()) continue;
    if (line.starts_with("{\"batch\":")) {
      try {
        json head = json::parse(line);
        if (head["batch"].is_string()) {
          batches.push_back({head["batch"].get<std::string>(), {}});
          continue;
        }
      } catch (const std::exception&) {
      }
    }
    if (batches.empty()) {
      if (unnamed_from == std::string_view::npos) {
        unnamed_from = at;
        batches.push_back({{}, {}});
      }
      unnamed_to = end;
    }
    batches.back().lines.push_back(line);
  }
  if (unnamed_from != std::string_view::npos) batches.front().id = hash_id(text.substr(unnamed_from, unnamed_to - unnamed_from));
  return batches;
}

// Opens the pending file for reading: a regular file only, never through a link, never waiting
// (a FIFO there would block). Anything else at the name moves aside. Empty when there is none.
Result<platform::UniqueFd> open_pending(const std::string& name) {
  platform::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd) {
    int err = errno;
    if (err == ENOENT) return platform::UniqueFd{};
    if (err != ELOOP && err != ENXIO) return fail(ApiError::failure("cannot read " + name + ": " + std::strerror(err)));
  } else if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    return fd;
  }
  fd.reset();
  std::string aside = name + ".aside-" + new_batch_id().substr(0, 8);
  if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0)
    return fail(ApiError::failure("cannot move " + name + " aside: " + std::strerror(errno)));
  logging::error(kTarget, "Moved " + name + " aside to " + aside + ": it is not a file that the store made");
  return platform::UniqueFd{};
}

Result<std::string> read_pending(const std::string& name) {
  DB_TRY(fd, open_pending(name));
  std::string text;
  if (!fd) return text;
  if (int err = read_into(fd.get(), text)) return fail(ApiError::failure("cannot read " + name + ": " + std::strerror(err)));
  return text;
}

constexpr const char* kBatchTable = "CREATE TABLE IF NOT EXISTS pending_batches (batch TEXT PRIMARY KEY);";

}  // namespace

std::string Db::refused_put(Table table, const json& record, std::optional<std::string_view> parent) {
  return line_of({{"put", table_name(table)}, {"parent", parent ? json(*parent) : json()}, {"record", record}});
}

std::string Db::refused_resume(std::string_view owner, std::string_view engine, std::string_view resume_id) {
  return line_of({{"resume", {{"owner", owner}, {"engine", engine}, {"id", resume_id}}}});
}

std::string Db::refused_usage(std::string_view engine, std::uint64_t tokens, std::string_view at) {
  return line_of({{"usage", {{"engine", engine}, {"tokens", tokens}, {"at", at}}}});
}

std::string Db::refused_limits(std::string_view engine, const json& windows) {
  return line_of({{"limits", {{"engine", engine}, {"windows", windows}}}});
}

Status Db::keep_refused(const std::vector<std::string>& writes) {
  if (writes.empty()) return {};
  if (!keeper_) return fail(ApiError{"the database is not open", 500});
  std::string batch = line_of({{"batch", new_batch_id()}});
  for (const auto& write : writes) batch += write;
  if (keeper_->state() == Keeper::State::taken) {
    // A file beside the path would be stored into the other file there: the writes go into the
    // open database, which the copy saved beside the path is.
    return store_batches(batch, false);
  }
  std::string name = pending_name(*keeper_);
  // An earlier stop's batches that no start stored yet stay before this one.
  DB_TRY(earlier, read_pending(name));
  if (int err = platform::replace_file(name, earlier + batch, 0600, true))
    return fail(ApiError{"cannot write " + name + ": " + std::strerror(err), 500});
  logging::warn(kTarget, "The writes that the store refused were kept in " + name + " for the next start");
  return {};
}

void Db::store_pending() {
  std::string name = pending_name(*keeper_);
  auto text = read_pending(name);
  if (!text) {
    logging::error(kTarget, "Could not read the writes kept in " + name + ": " + text.error().message);
    return;
  }
  if (text->empty()) {
    // An empty file, or none: nothing to store, and the names of stored batches can go.
    if (::unlink(name.c_str()) == 0 || errno == ENOENT) (void)conn_->exec("DELETE FROM pending_batches;");
    return;
  }
  // Kept for the next start when the store refuses them again.
  if (auto stored = store_batches(*text, true); !stored) {
    logging::error(kTarget, "Could not store the writes kept in " + name + ": " + stored.error().message);
    return;
  }
  logging::info(kTarget, "Stored the writes that the store refused before the last stop, from " + name);
  crash_point("pending stored");
  if (::unlink(name.c_str()) != 0) {
    logging::error(kTarget, "Could not remove " + name + " (its writes are stored and will not be stored again): " +
                                std::strerror(errno));
    return;
  }
  // The file is gone: the names of its batches are no longer needed.
  (void)conn_->exec("DELETE FROM pending_batches;");
}

Status Db::store_batches(const std::string& text, bool once) {
  Conn& c = *conn_;
  // The writes run whatever the keeper would say of the files: at the open they are its own, and
  // at a stop under another file's path the open database is the one written.
  struct Unchecked {
    Conn& c;
    explicit Unchecked(Conn& conn) : c(conn) { c.unchecked = true; }
    ~Unchecked() { c.unchecked = false; }
  } unchecked(c);
  DB_CHECK(c.exec(kBatchTable));
  DB_CHECK(c.exec("BEGIN IMMEDIATE"));
  std::size_t skipped = 0;
  auto body = [&]() -> Status {
    for (const Batch& batch : batches_of(text)) {
      if (once) {
        DB_TRY(seen, prepare(&c, "SELECT 1 FROM pending_batches WHERE batch=?"));
        DB_CHECK(seen.bind(1, std::string_view(batch.id)));
        DB_TRY(row, seen.step());
        if (row) continue;
        DB_TRY(mark, prepare(&c, "INSERT INTO pending_batches (batch) VALUES (?)"));
        DB_CHECK(mark.bind(1, std::string_view(batch.id)));
        DB_CHECK(mark.run());
      }
      for (std::string_view line : batch.lines) {
        Status done = fail(ApiError::internal("not a refused write"));
        try {
          json op = json::parse(line);
          if (auto put_op = op.find("put"); put_op != op.end() && put_op->is_string() && op.contains("record")) {
            std::optional<std::string> parent;
            if (op["parent"].is_string()) parent = op["parent"].get<std::string>();
            if (auto table = table_named(put_op->get<std::string>()))
              done = put(*table, op["record"], parent ? std::optional<std::string_view>(*parent) : std::nullopt);
          } else if (auto resume = op.find("resume"); resume != op.end()) {
            done = set_resume(text_member(*resume, "owner"), text_member(*resume, "engine"), text_member(*resume, "id"));
          } else if (auto usage = op.find("usage"); usage != op.end() && (*usage)["tokens"].is_number_unsigned()) {
            std::string at = text_member(*usage, "at");
            done = record_usage(text_member(*usage, "engine"), (*usage)["tokens"].get<std::uint64_t>(), at);
          } else if (auto limits = op.find("limits"); limits != op.end()) {
            done = set_limits(text_member(*limits, "engine"), (*limits)["windows"]);
          }
        } catch (const std::exception&) {
        }
        if (!done) ++skipped;
      }
    }
    return c.exec("COMMIT");
  };
  if (auto committed = body(); !committed) {
    (void)c.exec("ROLLBACK");
    // The records kept in memory by the writes above were rolled back with them.
    for (auto& kept : stored_) kept.clear();
    for (auto& array : arrays_) array.reset();
    return committed;
  }
  if (skipped > 0)
    logging::error(kTarget, std::to_string(skipped) + " of the writes refused before the last stop no longer fit and were skipped");
  return {};
}

}  // namespace server
