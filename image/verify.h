// Digests of the image's pieces: read in place from the image file, either
// at once or by a reader that runs beside the extraction.
#ifndef SERVINST_IMAGE_VERIFY_H
#define SERVINST_IMAGE_VERIFY_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/process.h"
#include "image/image_facts.h"

namespace servinst {

/// A SHA-256 digest.
using Sha256 = uint8_t[kSha256Size];

/// Computes the SHA-256 of `length` bytes of `fd` from `offset`, with pread
/// (the file offset is left alone). False, with the reason in `error`, when
/// the bytes can't all be read.
bool Sha256OfRange(int fd, uint64_t offset, uint64_t length, Sha256 digest, std::string* error);

/// True when the two digests are equal.
bool SameDigest(const Sha256 a, const Sha256 b);

/// True when `length` bytes of `fd` from `offset` can all be read and their
/// SHA-256 is `expected`.
bool RangeMatches(int fd, uint64_t offset, uint64_t length, const Sha256 expected);

/// The error text for a piece ("helper", "archive") whose bytes differ from
/// those packed.
std::string DamageReport(const char* piece);

/// Computes a digest in a child process while the caller does other work,
/// so that checking the archive costs no time beside its extraction.
class DigestReader {
 public:
  DigestReader() = default;
  /// Stops a reader still running and waits for it.
  ~DigestReader();
  DigestReader(const DigestReader&) = delete;
  DigestReader& operator=(const DigestReader&) = delete;

  /// Starts reading `length` bytes of `fd` from `offset`. False, with the
  /// reason in `error`, when no reader could be started.
  bool Start(int fd, uint64_t offset, uint64_t length, std::string* error);
  /// Waits for the reader and gives its digest. False, with the reason in
  /// `error`, when the bytes could not all be read.
  bool Finish(Sha256 digest, std::string* error);

 private:
  Child child_;
  int result_ = -1;  ///< read end of the pipe the reader writes its digest to
};

}  // namespace servinst

#endif  // SERVINST_IMAGE_VERIFY_H
