#include "desktop/migrate.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/listener.hpp"
#include "platform/paths.hpp"

namespace migrate {

namespace fs = std::filesystem;

namespace {

// Whether a TCP listener can be bound on 127.0.0.1:8787 now; the listener is closed at once.
bool port_free() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  // As a listener binds: a port left in TIME_WAIT by a stopped server counts as free.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8787);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

fs::path partial(const fs::path& dst) {
  fs::path out = dst;
  out += ".partial";
  return out;
}

}  // namespace

std::error_code copy_dir(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return ec;
  fs::directory_iterator it(src, ec);
  if (ec) return ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ec;
    auto status = it->symlink_status(ec);
    if (ec) return ec;
    fs::path target = dst / it->path().filename();
    if (fs::is_regular_file(status)) {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::permissions(target, status.permissions(), ec);
      if (ec) return ec;
    } else if (fs::is_directory(status)) {
      ec = copy_dir(it->path(), target);
      if (ec) return ec;
    }
  }
  return ec;
}

std::error_code replace(const fs::path& src, const fs::path& dst) {
  fs::path temp = partial(dst);
  std::error_code ignored;
  fs::remove_all(temp, ignored);
  std::error_code ec = copy_dir(src, temp);
  if (!ec) {
    // A link at dst, dangling or not, is removed itself; anything else with everything in it.
    auto status = fs::symlink_status(dst, ec);
    if (ec && fs::status_known(status) && !fs::exists(status)) ec.clear();
    if (!ec && fs::is_symlink(status)) fs::remove(dst, ec);
    else if (!ec && fs::exists(status)) fs::remove_all(dst, ec);
    if (!ec) fs::rename(temp, dst, ec);
    if (!ec) return {};
  }
  fs::remove_all(temp, ignored);
  return ec;
}

void carry_over(std::string_view identifier) {
  if (!platform::home()) return;
  // What is left of a program that ended may hold the port for a moment; it has no database open.
  if (!port_free() && platform::loopback_port_holder(8787) == platform::PortHolder::running) return;
  const fs::path support = platform::data_home();
  const fs::path webview = platform::webview_home();
  if (identifier == kPreviousIdentifier) return;
  const std::string previous(kPreviousIdentifier);
  std::error_code ec;
  // Links are followed, and an entry of any kind counts.
  if (fs::exists(fs::status(support / identifier / "corvelane.db", ec))) return;
  if (!fs::is_regular_file(support / previous / "corvelane.db", ec)) return;
  if (fs::is_directory(webview / previous, ec)) {
    ec = replace(webview / previous, webview / identifier);
    if (ec) {
      std::fprintf(stderr, "Vantrel: could not carry the data over from %s: %s\n", previous.c_str(),
                   ec.message().c_str());
      return;
    }
  }
  ec = replace(support / previous, support / identifier);
  if (ec) {
    std::fprintf(stderr, "Vantrel: could not carry the data over from %s: %s\n", previous.c_str(),
                 ec.message().c_str());
    return;
  }
  std::fprintf(stderr, "Vantrel: carried the data over from %s\n", previous.c_str());
}

}  // namespace migrate
