#include "packaging/facts.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/pathutil.h"

namespace mkimage {
namespace {

const char kMagic[16] = SERVINST_FACTS_MAGIC;
constexpr size_t kChunk = 1 << 20;

}  // namespace

bool FindFacts(const char* data, size_t len, size_t* offset, std::string* err) {
  size_t found = 0;
  for (const char* p = data; len >= sizeof kMagic && p <= data + len - sizeof kMagic; ++p) {
    p = static_cast<const char*>(std::memchr(p, kMagic[0], data + len - sizeof kMagic + 1 - p));
    if (p == nullptr) break;
    if (std::memcmp(p, kMagic, sizeof kMagic) == 0) {
      if (found++ == 0) *offset = static_cast<size_t>(p - data);
    }
  }
  if (found == 1 && *offset + servinst::kFactsSize <= len) return true;
  if (found == 0) {
    *err = "no facts block in the stub";
  } else if (found == 1) {
    *err = "the stub's facts block is cut off";
  } else {
    *err = "the facts block's magic occurs " + std::to_string(found) + " times in the stub";
  }
  return false;
}

bool CopyDigesting(int in, int out, uint64_t len, SHA2_CTX* ctx, std::string* err) {
  std::vector<char> buf(kChunk);
  while (len > 0) {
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
