// The facts of a packed image: one fixed-size block in the stub's read-only
// data that the packer finds by its magic and fills in place.
#ifndef SERVINST_IMAGE_IMAGE_FACTS_H
#define SERVINST_IMAGE_IMAGE_FACTS_H

#include <cstddef>
#include <cstdint>

/// The block's first 16 bytes, as an initializer list. The stub must hold them exactly once, in the
/// block itself: stub code never names this macro except in the block's
/// initializer (a second copy in .rodata would make the packer's search
/// ambiguous). The packer keeps its own copy.
#define SERVINST_FACTS_MAGIC \
  { '\x7f', 'S', 'R', 'V', 'I', 'N', 'S', 'T', '-', 'F', 'A', 'C', 'T', 'S', '!', '\x1e' }

/// The second stage started when the packer names none.
#define SERVINST_DEFAULT_SECOND_STAGE "Bin/setup"

namespace servinst {

/// The format version this build reads and writes.
constexpr uint32_t kFactsVersion = 1;
/// `filled` of a block the packer has written; a stub as built holds 0.
constexpr uint32_t kFactsFilled = 0x4c4c4946;  // "FILL" in little-endian order
constexpr size_t kFactsSize = 256;
constexpr size_t kFactsTagSize = 8;
constexpr size_t kSha256Size = 32;
/// Bytes of the second stage's name in the block, its terminating NUL included.
constexpr size_t kFactsSecondStageSize = 64;
/// The second stage a block with an empty name starts, as the stub sees it.
constexpr char kDefaultSecondStage[] = SERVINST_DEFAULT_SECOND_STAGE;

/// The facts block. The stub defines it `const` (not volatile, which would
/// put it in writable data) so that it lies in .rodata, and reads it through
/// a pointer passed through an empty asm statement, so that no value the
/// compiler saw at build time is folded into the code. Every integer is stored little-endian (the
/// only byte order this product ships for); the packer writes the whole block at once.
struct ImageFacts {
  char magic[16];                      ///< the bytes of SERVINST_FACTS_MAGIC
  uint32_t version;                    ///< kFactsVersion
  uint32_t filled;                     ///< kFactsFilled once packed, else 0
  uint64_t archiveSize;                ///< bytes of the archive at the image's end
  uint64_t helperSize;                 ///< bytes of the helper before it (0: none)
  uint64_t unpackedSize;               ///< total bytes of the archive's entries
  char tag[kFactsTagSize];             ///< the type tag, NUL-padded ("bz2", "zst", ...)
  uint8_t helperSha256[kSha256Size];   ///< digest of the helper's bytes (zero when none)
  uint8_t archiveSha256[kSha256Size];  ///< digest of the archive's bytes
  uint8_t level;                       ///< compression level of a packed tree (0: not recorded)
  uint8_t padding[7];                  ///< zero
  /// The second stage to start, relative to the unpacked tree, NUL-padded;
  /// empty: kDefaultSecondStage. A stub as built holds kDefaultSecondStage
  /// here, which tells the packer that it reads the field; older stubs hold
  /// zero bytes.
  char secondStage[kFactsSecondStageSize];
  uint8_t reserved[kFactsSize - 128 - kFactsSecondStageSize];  ///< zero
};

static_assert(sizeof(ImageFacts) == kFactsSize, "the facts block has a fixed size");
static_assert(offsetof(ImageFacts, version) == 16, "layout is part of the image format");
static_assert(offsetof(ImageFacts, archiveSize) == 24, "layout is part of the image format");
static_assert(offsetof(ImageFacts, tag) == 48, "layout is part of the image format");
static_assert(offsetof(ImageFacts, helperSha256) == 56, "layout is part of the image format");
static_assert(offsetof(ImageFacts, archiveSha256) == 88, "layout is part of the image format");
static_assert(offsetof(ImageFacts, level) == 120, "layout is part of the image format");
static_assert(offsetof(ImageFacts, secondStage) == 128, "layout is part of the image format");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the block is read in place");

}  // namespace servinst

#endif  // SERVINST_IMAGE_IMAGE_FACTS_H
