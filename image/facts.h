// What the stub knows about the image it heads: read once from the facts
// block that the packer filled.
#ifndef SERVINST_IMAGE_FACTS_H
#define SERVINST_IMAGE_FACTS_H

#include <cstdint>
#include <string>

#include "image/image_facts.h"

namespace servinst {

/// The facts of a packed image, checked and in plain types.
struct Facts {
  uint64_t archiveSize = 0;                 ///< bytes of the archive at the image's end
  uint64_t helperSize = 0;                  ///< bytes of the helper before it (0: none)
  uint64_t unpackedSize = 0;                ///< total bytes of the archive's entries
  char tag[kFactsTagSize + 1] = {};         ///< the type tag, NUL-terminated
  uint8_t helperSha256[kSha256Size] = {};   ///< digest of the helper (zero when none)
  uint8_t archiveSha256[kSha256Size] = {};  ///< digest of the archive
  unsigned level = 0;                       ///< compression level (0: not recorded)
  /// The second stage to start inside the unpacked tree, NUL-terminated;
  /// empty: kDefaultSecondStage.
  char secondStage[kFactsSecondStageSize] = {};
};

/// Copies `block` into `facts`. False, with the reason in `error`, for a block
/// the packer never filled, one of another format version, or one whose
/// second stage's name CheckSecondStageName refuses.
bool ReadFacts(const ImageFacts& block, Facts* facts, std::string* error);

/// Checks that the facts agree with each other and with the image they
/// head: a helper where the tag needs one (`needsHelper`), sizes whose sums
/// (the room the unpacked tree needs included) do not overflow, and a
/// helper and an archive that together fill the `imageSize` bytes behind
/// the stub's first `stubSize` bytes (0: the stub's size is unknown, and
/// they need only fit). False, with a message that names the field, otherwise;
/// `*cut` tells that the image is shorter than the facts say.
bool CheckFactsFit(const Facts& facts, bool needsHelper, uint64_t imageSize, uint64_t stubSize,
                   bool* cut, std::string* error);

/// Checks the name of a second stage: a path relative to the unpacked tree,
/// at most kFactsSecondStageSize - 1 bytes, with no empty, "." or ".."
/// component and no control character. False, with the reason (which
/// names it) in `error`, otherwise.
bool CheckSecondStageName(const char* name, std::string* error);

/// `a` + `b`, or UINT64_MAX when the sum overflows.
uint64_t SaturatingAdd(uint64_t a, uint64_t b);

/// `digest` as 64 lower-case hexadecimal digits.
std::string HexDigest(const uint8_t (&digest)[kSha256Size]);

}  // namespace servinst

#endif  // SERVINST_IMAGE_FACTS_H
