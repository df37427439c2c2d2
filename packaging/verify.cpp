// Checking an image: its facts block against the pieces that follow the stub.
#include "image/verify.h"

#include <fcntl.h>
#include <sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "image/facts.h"
#include "image/facts_magic.h"
#include "packaging/packer.h"

namespace mkimage {
namespace {

using servinst::ImageFacts;

// Each window reads kFactsSize bytes past its chunk, so a block starting anywhere in a chunk is
// read whole in that window's buffer.
constexpr uint64_t kChunk = 1 << 20;
// Bounds the stub before it is read wholly into memory.
constexpr uint64_t kMaxStub = 256u << 20;

/// Reads `len` bytes at `offset`; false on a short read.
bool ReadAt(int fd, char* buf, size_t len, uint64_t offset) {
  while (len > 0) {
    ssize_t n = pread(fd, buf, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file came before `len` bytes were read, which counts as a short read.
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

/// The first block with the magic that the packer filled, read in pieces
/// from the start (the stub's is the first): its offset and facts.
bool FirstFilledBlock(int fd, uint64_t size, uint64_t* at, ImageFacts* facts) {
  std::vector<char> buf(kChunk + servinst::kFactsSize);
  for (uint64_t off = 0; off < size; off += kChunk) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(size - off, buf.size()));
    if (!ReadAt(fd, buf.data(), len, off)) return false;
    // The scan stops at the first magic whose full block no longer fits in the bytes read.
    for (size_t pos = servinst::NextFactsMagic(buf.data(), len, 0);
         pos + servinst::kFactsSize <= len;
         pos = servinst::NextFactsMagic(buf.data(), len, pos + 1)) {
      std::memcpy(facts, buf.data() + pos, sizeof *facts);
      // Blocks that carry the magic but are not marked filled are skipped, so the first filled one
      // wins.
      if (facts->filled == servinst::kFactsFilled) {
        *at = off + pos;
        return true;
      }
    }
  }
  return false;
}

/// Compares the block's facts with the pieces of the image open on `fd`.
int Check(const std::string& image, int fd, uint64_t size, std::string* report, std::string* err) {
  ImageFacts facts;
  uint64_t factsAt = 0;
  if (!FirstFilledBlock(fd, size, &factsAt, &facts)) {
    *err = image + " holds no filled facts block: not an image of this packer";
    return 2;
  }
  if (facts.version != servinst::kFactsVersion) {
    *err = image + " has facts of version " + std::to_string(facts.version) +
           "; this packer reads " + std::to_string(servinst::kFactsVersion);
    return 2;
  }
  // The image is laid out as stub, helper, archive; the facts block must lie before both pieces.
  // For example size 10,000,000, block at 40,000, helper 1,000,000 and archive 8,000,000 passes,
  // leaving a 1,000,000-byte stub.
  const uint64_t pieces = facts.archiveSize + facts.helperSize;
  // Each size is checked against the file size first, so neither can exceed it when the sum is
  // formed.
  if (facts.archiveSize > size || facts.helperSize > size ||
      pieces > size - factsAt - sizeof facts) {
    *err = image + " is shorter than its facts block says (" + std::to_string(size) +
           " bytes, helper and archive " + std::to_string(pieces) + ")";
    return 1;
  }
  // Whatever precedes the helper and archive is taken as the stub.
  const uint64_t stubSize = size - pieces;
  if (stubSize > kMaxStub) {
    *err = image + ": the stub would be larger than 256 MiB; the facts block is damaged";
    return 1;
  }
  std::vector<char> stub(static_cast<size_t>(stubSize));
  size_t found = 0;
  std::string findErr;
  if (!ReadAt(fd, stub.data(), stub.size(), 0)) {
    *err = "cannot read " + image;
    return 2;
  }
  // The stub read on its own must hold a facts block that FindFactsBlock accepts; its reason is
  // passed on.
  if (!servinst::FindFactsBlock(stub.data(), stub.size(), &found, &findErr)) {
    *err = image + ": " + findErr;
    return 2;
  }
  // With no helper no digest is taken, so the zeroed digest is what gets compared with the
  // recorded one.
  uint8_t helperDigest[servinst::kSha256Size] = {};
  uint8_t archiveDigest[servinst::kSha256Size];
  if ((facts.helperSize > 0 &&
       !servinst::Sha256OfRange(fd, stubSize, facts.helperSize, helperDigest, &findErr)) ||
      !servinst::Sha256OfRange(fd, stubSize + facts.helperSize, facts.archiveSize, archiveDigest,
                               &findErr)) {
    *err = "cannot read " + image + ": " + findErr;
    return 2;
  }
  const bool helperOk = servinst::SameDigest(helperDigest, facts.helperSha256);
  const bool archiveOk = servinst::SameDigest(archiveDigest, facts.archiveSha256);

  // The tag field is copied into a buffer one byte longer so it ends in a null before being
  // printed.
  char tag[servinst::kFactsTagSize + 1] = {};
  std::memcpy(tag, facts.tag, servinst::kFactsTagSize);
  *report = image + ": facts version " + std::to_string(facts.version) + ", tag " + tag + "\n";
  *report += "  stub     " + std::to_string(stubSize) + " bytes\n";
  *report += "  helper   " + std::to_string(facts.helperSize) + " bytes, sha256 " +
             servinst::HexDigest(facts.helperSha256) + (helperOk ? ": ok\n" : ": differs\n");
  *report += "  archive  " + std::to_string(facts.archiveSize) + " bytes, sha256 " +
             servinst::HexDigest(facts.archiveSha256) + (archiveOk ? ": ok\n" : ": differs\n");
  *report += "  unpacked " + std::to_string(facts.unpackedSize) + " bytes\n";
  // A level of 0 is left out of the report.
  if (facts.level != 0) *report += "  level    " + std::to_string(facts.level) + "\n";
  if (facts.secondStage[0] != '\0') {
    *report +=
        "  setup    " +
        std::string(facts.secondStage, strnlen(facts.secondStage, sizeof facts.secondStage)) + "\n";
  }
  // The report is filled whether or not the digests match; on a mismatch *err says which piece
  // differs.
  if (helperOk && archiveOk) return 0;
  *err = image + " is damaged: " +
         (!helperOk && !archiveOk ? std::string("the helper and the archive differ")
          : !helperOk             ? std::string("the helper differs")
                                  : std::string("the archive differs")) +
         " from the recorded digest";
  return 1;
}

}  // namespace

int Verify(const std::string& image, std::string* report, std::string* err) {
  int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // Missing, unreadable, non-regular and empty files all return 2 before any scan.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    *err = "image not found or not readable: " + image;
    if (fd >= 0) close(fd);
    return 2;
  }
  // The checks read the file mostly forward, so sequential access is hinted.
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  int rc = Check(image, fd, static_cast<uint64_t>(st.st_size), report, err);
  close(fd);
  return rc;
}

}  // namespace mkimage
