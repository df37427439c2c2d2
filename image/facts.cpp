#include "image/facts.h"

#include <cstring>

namespace servinst {

bool ReadFacts(const ImageFacts& block, Facts* facts, std::string* error) {
  if (block.filled != kFactsFilled) {
    *error =
        "this installer image was never packed: its facts block is empty "
        "(pack the stub with servinst-mkimage)";
    return false;
  }
  if (block.version != kFactsVersion) {
    *error = "this installer image has facts of format " + std::to_string(block.version) +
             "; this stub reads format " + std::to_string(kFactsVersion);
    return false;
  }
  facts->archiveSize = block.archiveSize;
  facts->helperSize = block.helperSize;
  facts->unpackedSize = block.unpackedSize;
  std::memcpy(facts->tag, block.tag, kFactsTagSize);
  facts->tag[kFactsTagSize] = '\0';
  std::memcpy(facts->helperSha256, block.helperSha256, kSha256Size);
  std::memcpy(facts->archiveSha256, block.archiveSha256, kSha256Size);
  facts->level = block.level;
  return true;
}

std::string HexDigest(const uint8_t (&digest)[kSha256Size]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * kSha256Size);
  for (uint8_t byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

}  // namespace servinst
