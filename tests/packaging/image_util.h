// Reading packed images in tests: the facts block and the three pieces.
#ifndef SERVINST_TESTS_PACKAGING_IMAGE_UTIL_H
#define SERVINST_TESTS_PACKAGING_IMAGE_UTIL_H

#include <cstring>
#include <string>

#include "image/facts_magic.h"
#include "image/image_facts.h"
#include "testutil.h"

namespace imageutil {

/// The packer and its build-tree companions.
const std::string kPacker = std::string(SERVINST_BINARY_DIR) + "/servinst-mkimage";
const std::string kStub = std::string(SERVINST_BINARY_DIR) + "/stub";
const std::string kBunzip = std::string(SERVINST_BINARY_DIR) + "/bunzip";
const std::string kUnzstd = std::string(SERVINST_BINARY_DIR) + "/unzstd";

/// Where the facts magic occurs in `bytes`: the first offset and the count.
struct Block {
  size_t count = 0;
  size_t at = 0;
  servinst::ImageFacts facts{};
};

inline Block FindBlock(const std::string& bytes) {
  Block b;
  for (size_t at = servinst::NextFactsMagic(bytes.data(), bytes.size(), 0); at < bytes.size();
       at = servinst::NextFactsMagic(bytes.data(), bytes.size(), at + 1)) {
    if (b.count++ == 0) {
      b.at = at;
      if (at + sizeof b.facts <= bytes.size())
        std::memcpy(&b.facts, bytes.data() + at, sizeof b.facts);
    }
  }
  return b;
}

/// A packed image cut into its pieces by the sizes in its facts block.
struct Pieces {
  bool ok = false;
  servinst::ImageFacts facts{};
  size_t factsAt = 0;
  std::string stub, helper, archive;
};

inline Pieces Split(const std::string& imagePath) {
  Pieces p;
  std::string bytes = testutil::ReadFile(imagePath);
  Block b = FindBlock(bytes);
  if (b.count == 0 || b.facts.filled != servinst::kFactsFilled) return p;
  p.facts = b.facts;
  p.factsAt = b.at;
  const uint64_t tail = b.facts.archiveSize + b.facts.helperSize;
  if (tail > bytes.size()) return p;
  const size_t stubSize = bytes.size() - tail;
  p.stub = bytes.substr(0, stubSize);
  p.helper = bytes.substr(stubSize, b.facts.helperSize);
  p.archive = bytes.substr(stubSize + b.facts.helperSize);
  p.ok = true;
  return p;
}

/// The tag of a facts block as a string.
inline std::string Tag(const servinst::ImageFacts& f) {
  return std::string(f.tag, strnlen(f.tag, sizeof f.tag));
}

/// Lower-case hex of a 32-byte digest.
inline std::string Hex(const uint8_t* d) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < servinst::kSha256Size; ++i) {
    out += kDigits[d[i] >> 4];
    out += kDigits[d[i] & 15];
  }
  return out;
}

/// SHA-256 of `bytes` as sha256sum computes it (an independent implementation).
inline std::string Sha256Sum(const std::string& bytes, const testutil::TempDir& tmp) {
  testutil::WriteFile(tmp / "sha-input", bytes);
  testutil::RunResult r = testutil::RunCommand("sha256sum sha-input | cut -c1-64", tmp.path());
  return r.out.empty() ? "" : r.out.substr(0, 64);
}

}  // namespace imageutil

#endif  // SERVINST_TESTS_PACKAGING_IMAGE_UTIL_H
