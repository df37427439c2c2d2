#include "packaging/tar_count.h"

#include <cstring>

namespace mkimage {
namespace {

constexpr size_t kBlock = 512;
constexpr uint64_t kMaxPaxHeader = 1 << 20;

/// A numeric header field: octal digits, or base-256 when the top bit of the
/// first byte is set (GNU tar's form for sizes of 8 GiB and more).
bool ParseNumber(const char* field, size_t len, uint64_t* value) {
  uint64_t v = 0;
  if (static_cast<unsigned char>(field[0]) & 0x80) {
    if (static_cast<unsigned char>(field[0]) & 0x40) return false;  // negative
    v = static_cast<unsigned char>(field[0]) & 0x3f;
    for (size_t i = 1; i < len; ++i) {
      if (v >> 56) return false;
      v = (v << 8) | static_cast<unsigned char>(field[i]);
    }
    *value = v;
    return true;
  }
  size_t i = 0;
  while (i < len && field[i] == ' ') ++i;
  bool digits = false;
  for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v >> 61) return false;
    v = v * 8 + static_cast<uint64_t>(field[i] - '0');
    digits = true;
  }
  for (; i < len; ++i) {
    if (field[i] != ' ' && field[i] != '\0') return false;
  }
  *value = v;
  return digits;
}

uint64_t Padded(uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

}  // namespace

void TarCounter::Feed(const char* data, size_t len) {
  while (len > 0 && error_.empty()) {
    if (skip_ > 0) {
      size_t n = skip_ < len ? static_cast<size_t>(skip_) : len;
      if (keepData_ > 0) {
        size_t keep = keepData_ < n ? static_cast<size_t>(keepData_) : n;
        collect_->append(data, keep);
        keepData_ -= keep;
      }
      skip_ -= n;
      data += n;
      len -= n;
      continue;
    }
    size_t n = kBlock - filled_ < len ? kBlock - filled_ : len;
    std::memcpy(block_ + filled_, data, n);
    filled_ += n;
    data += n;
    len -= n;
    if (filled_ == kBlock) {
      filled_ = 0;
      Header();
    }
  }
}

void TarCounter::Header() {
  bool zero = true;
  for (char c : block_) zero = zero && c == '\0';
  if (zero) {
    ++zeroBlocks_;
    return;
  }
  if (zeroBlocks_ > 0) return;  // whatever follows the end marker is not read
  uint64_t sum = 0, recorded = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block_[i]);
  }
  if (!ParseNumber(block_ + 148, 8, &recorded) || recorded != sum) {
    error_ = "a tar header fails its checksum";
    return;
  }
  uint64_t size = 0;
  if (!ParseNumber(block_ + 124, 12, &size)) {
    error_ = "a tar header has an unreadable size";
    return;
  }
  const char type = block_[156];
  if (type == 'x' || type == 'L') {
    if (size > kMaxPaxHeader) {
      error_ = type == 'x' ? "a pax header is too large" : "a long name record is too large";
      return;
    }
    collect_ = type == 'x' ? &pax_ : &longName_;
    collect_->clear();
    keepData_ = size;
  } else if (type == 'g' || type == 'K') {
    // Global records and GNU long link names: metadata, no entry of their own.
  } else {
    uint64_t entry = size;
    if (!pax_.empty()) {
      // Records are "<length> <key>=<value>\n"; only the size matters here.
      for (size_t at = 0; at < pax_.size();) {
        size_t space = pax_.find(' ', at);
        if (space == std::string::npos) break;
        uint64_t recLen = std::strtoull(pax_.c_str() + at, nullptr, 10);
        if (recLen == 0 || at + recLen > pax_.size()) break;
        std::string rec = pax_.substr(space + 1, at + recLen - space - 2);
        if (rec.compare(0, 5, "size=") == 0) {
          paxSize_ = true;
          paxSizeValue_ = std::strtoull(rec.c_str() + 5, nullptr, 10);
        } else if (rec.compare(0, 5, "path=") == 0) {
          paxPath_ = rec.substr(5);
        }
        at += recLen;
      }
      pax_.clear();
    }
    if (paxSize_) {
      entry = size = paxSizeValue_;
      paxSize_ = false;
    }
    if (type == 'S') {
      uint64_t real = 0;
      if (ParseNumber(block_ + 483, 12, &real)) entry = real;
    }
    if (type == '0' || type == '\0' || type == '7' || type == 'S') total_ += entry;
    uint64_t mode = 0;
    if (observer_ && ParseNumber(block_ + 100, 8, &mode)) {
      observer_(EntryName(), static_cast<uint32_t>(mode & 07777), type);
    }
    paxPath_.clear();
    longName_.clear();
    // Links, devices, directories and FIFOs carry no data whatever size they claim.
    if (type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6') {
      size = 0;
    }
  }
  skip_ = Padded(size);
}

std::string TarCounter::EntryName() const {
  if (!paxPath_.empty()) return paxPath_;
  if (!longName_.empty()) return std::string(longName_.c_str());
  std::string name(block_, strnlen(block_, 100));
  // A ustar header may hold the start of a long name in its prefix field.
  if (std::memcmp(block_ + 257, "ustar\0", 6) == 0 && block_[345] != '\0') {
    name = std::string(block_ + 345, strnlen(block_ + 345, 155)) + "/" + name;
  }
  return name;
}

}  // namespace mkimage
