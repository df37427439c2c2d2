#include "packaging/facts.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "servinstlib/pathutil.h"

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

std::string Hex(const uint8_t* digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < servinst::kSha256Size; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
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

bool DigestRange(int fd, uint64_t offset, uint64_t len, uint8_t* digest, std::string* err) {
  std::vector<char> buf(kChunk);
  SHA2_CTX ctx;
  SHA256Init(&ctx);
  while (len > 0) {
    size_t want = len < kChunk ? static_cast<size_t>(len) : kChunk;
    ssize_t n = pread(fd, buf.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = n < 0 ? std::string("read failed (") + std::strerror(errno) + ")"
                   : std::string("file ended early");
      return false;
    }
    SHA256Update(&ctx, reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
    len -= static_cast<uint64_t>(n);
  }
  SHA256Final(digest, &ctx);
  return true;
}

}  // namespace mkimage
