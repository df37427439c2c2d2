/*
 * Streams len bytes from one descriptor to another in 1 MiB chunks, hashing each chunk before
 * writing it; out below zero or a null ctx skips that side, and input ending before len bytes is
 * an error.
 */
#include "packaging/facts.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/pathutil.h"

namespace mkimage {
namespace {

constexpr size_t kChunk = 1 << 20;

}  // namespace

bool CopyDigesting(int in, int out, uint64_t len, SHA2_CTX* ctx, std::string* err) {
  std::vector<char> buf(kChunk);
  while (len > 0) {
    // Reads never go past the requested range: len 1,500,000 reads 1,048,576 bytes, then 451,424.
    size_t want = len < kChunk ? static_cast<size_t>(len) : kChunk;
    ssize_t n = read(in, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = n < 0 ? std::string("read failed (") + std::strerror(errno) + ")"
                   : std::string("file ended early");
      return false;
    }
    if (ctx != nullptr) SHA256Update(ctx, reinterpret_cast<const uint8_t*>(buf.data()), n);
    if (out >= 0 && !servinst::WriteAll(out, buf.data(), static_cast<size_t>(n))) {
      *err = std::string("write failed (") + std::strerror(errno) + ")";
      return false;
    }
    len -= static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace mkimage
