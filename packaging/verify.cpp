// Checking an image: its facts block against the pieces that follow the stub.
#include <fcntl.h>
#include <sha2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "packaging/facts.h"
#include "packaging/packer.h"

namespace mkimage {
namespace {

using servinst::ImageFacts;

void Digest(const char* data, uint64_t len, uint8_t* digest) {
  SHA2_CTX ctx;
  SHA256Init(&ctx);
  constexpr uint64_t kStep = 1u << 30;  // SHA256Update takes a size_t; keep steps modest
  for (uint64_t at = 0; at < len; at += kStep) {
    SHA256Update(&ctx, reinterpret_cast<const uint8_t*>(data + at),
                 static_cast<size_t>(len - at < kStep ? len - at : kStep));
  }
  SHA256Final(digest, &ctx);
}

/// Compares the block's facts with the image mapped at `data`, `size` bytes.
int Check(const std::string& image, const char* data, uint64_t size, std::string* report,
          std::string* err) {
  const char magic[16] = SERVINST_FACTS_MAGIC;
  // The first filled block is the stub's; the pieces then tell where the stub ends.
  const char* block = nullptr;
  for (const char* p = data; p + servinst::kFactsSize <= data + size; ++p) {
    p = static_cast<const char*>(memmem(p, data + size - p, magic, sizeof magic));
    if (p == nullptr || p + servinst::kFactsSize > data + size) break;
    ImageFacts f;
    std::memcpy(&f, p, sizeof f);
    if (f.filled == servinst::kFactsFilled) {
      block = p;
      break;
    }
  }
  if (block == nullptr) {
    *err = image + " holds no filled facts block: not an image of this packer";
    return 2;
  }
  ImageFacts facts;
  std::memcpy(&facts, block, sizeof facts);
  const uint64_t factsAt = static_cast<uint64_t>(block - data);
  if (facts.version != servinst::kFactsVersion) {
    *err = image + " has facts of version " + std::to_string(facts.version) +
           "; this packer reads " + std::to_string(servinst::kFactsVersion);
    return 2;
  }
  const uint64_t pieces = facts.archiveSize + facts.helperSize;
  if (facts.archiveSize > size || facts.helperSize > size ||
      pieces > size - factsAt - sizeof facts) {
    *err = image + " is shorter than its facts block says (" + std::to_string(size) +
           " bytes, helper and archive " + std::to_string(pieces) + ")";
    return 1;
  }
  const uint64_t stubSize = size - pieces;
  size_t found = 0;
  std::string findErr;
  if (!FindFacts(data, static_cast<size_t>(stubSize), &found, &findErr)) {
    *err = image + ": " + findErr;
    return 2;
  }
  uint8_t helperDigest[servinst::kSha256Size] = {};
  uint8_t archiveDigest[servinst::kSha256Size];
  if (facts.helperSize > 0) Digest(data + stubSize, facts.helperSize, helperDigest);
  Digest(data + stubSize + facts.helperSize, facts.archiveSize, archiveDigest);
  const bool helperOk = std::memcmp(helperDigest, facts.helperSha256, sizeof helperDigest) == 0;
  const bool archiveOk = std::memcmp(archiveDigest, facts.archiveSha256, sizeof archiveDigest) == 0;

  char tag[servinst::kFactsTagSize + 1] = {};
  std::memcpy(tag, facts.tag, servinst::kFactsTagSize);
  *report = image + ": facts version " + std::to_string(facts.version) + ", tag " + tag + "\n";
  *report += "  stub     " + std::to_string(stubSize) + " bytes\n";
  *report += "  helper   " + std::to_string(facts.helperSize) + " bytes, sha256 " +
             Hex(facts.helperSha256) + (helperOk ? ": ok\n" : ": differs\n");
  *report += "  archive  " + std::to_string(facts.archiveSize) + " bytes, sha256 " +
             Hex(facts.archiveSha256) + (archiveOk ? ": ok\n" : ": differs\n");
  *report += "  unpacked " + std::to_string(facts.unpackedSize) + " bytes\n";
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
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    *err = "image not found or not readable: " + image;
    if (fd >= 0) close(fd);
    return 2;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    *err = "cannot read " + image + " (" + std::strerror(errno) + ")";
    return 2;
  }
  madvise(map, size, MADV_SEQUENTIAL);
  int rc = Check(image, static_cast<const char*>(map), size, report, err);
  munmap(map, size);
  return rc;
}

}  // namespace mkimage
