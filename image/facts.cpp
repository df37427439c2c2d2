/*
 * Turns the facts block the packer filled into a plain Facts value and checks it. ReadFacts checks
 * the fill marker and format version, copies the fields, and refuses a second-stage name that is
 * unterminated or that CheckSecondStageName rejects. CheckFactsFit then compares the sizes with
 * each other and with the image file. SaturatingAdd and HexDigest are small helpers for bounded
 * sums and for printing digests.
 */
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
  // The block's tag is only NUL-padded and has no terminator when all 8 bytes are used, so the
  // extra byte of Facts::tag ends the string.
  facts->tag[kFactsTagSize] = '\0';
  std::memcpy(facts->helperSha256, block.helperSha256, kSha256Size);
  std::memcpy(facts->archiveSha256, block.archiveSha256, kSha256Size);
  facts->level = block.level;
  // An empty name is copied as empty, and the caller falls back to the default second stage.
  if (block.secondStage[0] == '\0') {
    facts->secondStage[0] = '\0';
    return true;
  }
  std::memcpy(facts->secondStage, block.secondStage, kFactsSecondStageSize);
  // Forcing the last byte to NUL keeps facts->secondStage a C string even when all 64 block bytes
  // are non-NUL; the strnlen test below looks at the block's own bytes to catch that case.
  facts->secondStage[kFactsSecondStageSize - 1] = '\0';
  std::string why;
  if (strnlen(block.secondStage, kFactsSecondStageSize) == kFactsSecondStageSize ||
      !CheckSecondStageName(facts->secondStage, &why)) {
    *error = "this installer image names an unusable second stage: " +
             (why.empty() ? std::string("its name is not terminated") : why);
    return false;
  }
  return true;
}

static_assert(kFactsSecondStageSize == 64, "the message below names the longest name");

bool CheckSecondStageName(const char* name, std::string* error) {
  const size_t len = std::strlen(name);
  const char* why = nullptr;
  if (len == 0) {
    why = "is empty";
  } else if (len >= kFactsSecondStageSize) {
    why = "is longer than 63 bytes";
  } else if (name[0] == '/') {
    why = "is not relative to the tree";
  }
  for (const char* c = name; why == nullptr && *c != '\0'; ++c) {
    // The cast to unsigned char lets bytes 0x80 and above pass, so only ASCII controls and DEL are
    // refused.
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) why = "holds a control character";
  }
  // Walks the components between slashes. "a//b" gives an empty component, "Bin/" gives an empty
  // last one after the trailing slash, and "Bin/../x" gives a ".." one.
  for (const char* part = name; why == nullptr && len > 0;) {
    const char* end = std::strchr(part, '/');
    const size_t n = end != nullptr ? static_cast<size_t>(end - part) : std::strlen(part);
    if (n == 0 || (n == 1 && part[0] == '.') || (n == 2 && part[0] == '.' && part[1] == '.')) {
      why = "has an empty, \".\" or \"..\" component (give a plain path inside the tree)";
    }
    if (end == nullptr) break;
    part = end + 1;
  }
  if (why == nullptr) return true;
  *error = std::string("the second stage's name \"") + name + "\" " + why;
  return false;
}

// Tests for overflow without forming the sum. For example, a = UINT64_MAX - 1 and b = 2 gives a >
// UINT64_MAX - 2, so the result saturates.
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
  // Mirrors the room sum (the unpacked size, a sixteenth of it, the pieces and 1 << 24 bytes),
  // moved to the right side so that sum is never computed.
  if (unpacked > UINT64_MAX - unpacked / 16 - pieces - (uint64_t{1} << 24)) {
    *error = head + "unpacked size " + std::to_string(unpacked) +
             " overflows when the room for it is added up";
    return false;
  }
  // behindStub is 0 when the stub is larger than the image, so the subtraction cannot wrap; that
  // case is reported as cut.
  const uint64_t behindStub = stubSize < imageSize ? imageSize - stubSize : 0;
  if (stubSize > imageSize || pieces > behindStub) {
    *cut = true;
    head = "the installer image is damaged: ";
    // Example: image 1000 bytes, stub 600, so 400 behind. With archive 300 and helper 150, the 450
    // bytes of pieces exceed 400, and since the archive fits, the message names the helper against
    // the 100 bytes left.
    if (facts.archiveSize > behindStub) {
      *error = head + archive + " is larger than the " + bytes(behindStub) + " behind the stub";
    } else {
      *error = head + helper + " is larger than the " + bytes(behindStub - facts.archiveSize) +
               " between the stub and the archive";
    }
    return false;
  }
  // With stubSize 0, behindStub is the whole image, so extra bytes are allowed and the pieces need
  // only fit.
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
    // Writes the high nibble first, so 0x3c gives "3c".
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

}  // namespace servinst
