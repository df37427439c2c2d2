#include "image/facts.h"

#include <cstdint>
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

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool CheckFactsFit(const Facts& facts, bool needsHelper, uint64_t imageSize, uint64_t stubSize,
                   bool* cut, std::string* error) {
  *cut = false;
  auto bytes = [](uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); };
  std::string head = "the installer image's facts do not fit: ";
  const std::string helper = "helper size " + std::to_string(facts.helperSize);
  const std::string archive = "archive size " + std::to_string(facts.archiveSize);
  if (needsHelper && facts.helperSize == 0) {
    *error = head + "helper size 0, but a " + facts.tag + " archive needs a helper";
    return false;
  }
  if (facts.helperSize > UINT64_MAX - facts.archiveSize) {
    *error = head + helper + " and " + archive + " overflow when added";
    return false;
  }
  const uint64_t pieces = facts.helperSize + facts.archiveSize;
  // The room check adds a share of the unpacked size and the pieces to it.
  const uint64_t unpacked = facts.unpackedSize;
  if (unpacked > UINT64_MAX - unpacked / 16 - pieces - (uint64_t{1} << 24)) {
    *error = head + "unpacked size " + std::to_string(unpacked) +
             " overflows when the room for it is added up";
    return false;
  }
  const uint64_t behindStub = stubSize < imageSize ? imageSize - stubSize : 0;
  if (stubSize > imageSize || pieces > behindStub) {
    *cut = true;
    head = "the installer image is damaged: ";
    if (facts.archiveSize > behindStub) {
      *error = head + archive + " is larger than the " + bytes(behindStub) + " behind the stub";
    } else {
      *error = head + helper + " is larger than the " + bytes(behindStub - facts.archiveSize) +
               " between the stub and the archive";
    }
    return false;
  }
  if (stubSize != 0 && pieces < behindStub) {
    *error = head + helper + " and " + archive + " leave " + bytes(behindStub - pieces) +
             " behind the stub unaccounted for";
    return false;
  }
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
