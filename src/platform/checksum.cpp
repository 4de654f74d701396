/*
 * Wraps GLib's GChecksum, which the object owns from constructor to destructor; update feeds it
 * and digest closes it.
 */
#include "platform/checksum.hpp"

#include <glib.h>

#include <new>

namespace platform {

Sha256::Sha256() : checksum_(g_checksum_new(G_CHECKSUM_SHA256)) {
  if (!checksum_) throw std::bad_alloc();
}

Sha256::~Sha256() { g_checksum_free(static_cast<GChecksum*>(checksum_)); }

void Sha256::update(std::string_view bytes) {
  g_checksum_update(static_cast<GChecksum*>(checksum_), reinterpret_cast<const guchar*>(bytes.data()),
                    static_cast<gssize>(bytes.size()));
}

Sha256::Digest Sha256::digest() {
  Digest out{};
  // In: the buffer's room, 32 bytes. Out: the number of bytes written.
  gsize length = out.size();
  g_checksum_get_digest(static_cast<GChecksum*>(checksum_), out.data(), &length);
  return out;
}

}  // namespace platform
