// Unpacking the image's archive: where its pieces lie, the room it needs,
// the helper held in memory, the private extraction directory, and the
// decompressor and tar run on the image's own file.
#ifndef SERVINST_STAGE1_EXTRACT_H
#define SERVINST_STAGE1_EXTRACT_H

#include <cstdint>
#include <string>

#include "base/tree.h"
#include "image/archive_types.h"

namespace servinst {

/// The running image and where its two appended pieces lie.
struct ImagePieces {
  int fd = -1;  ///< the image, open for reading (close-on-exec)
  uint64_t size = 0;
  uint64_t stubSize = 0;  ///< bytes of the stub program at its start; 0: unknown
  uint64_t helperOffset = 0;
  uint64_t helperSize = 0;
  uint64_t archiveOffset = 0;
  uint64_t archiveSize = 0;
};

/// Opens the running image (named by argv[0], else /proc/self/exe), reads
/// the stub's size from its program header and locates the pieces from its
/// end (offsets 0 when they don't fit). False, with the reason in `error`,
/// when it can't be opened.
bool OpenImage(const char* argv0, uint64_t archiveSize, uint64_t helperSize, ImagePieces* image,
               std::string* error);

/// Bytes an extraction of `type` needs on disk: the unpacked size, a margin
/// for file system blocks, and the archive file where one is made; sums that
/// overflow give UINT64_MAX.
uint64_t RoomNeeded(const ArchiveType& type, uint64_t unpackedSize, uint64_t archiveSize);

/// False, with both figures in `error`, when the file system of the
/// directory `parentFd` (called `where`) has less than `needed` bytes free,
/// counting the space that a leftover `extractName` in it will give back.
bool CheckRoom(uint64_t needed, int parentFd, const char* extractName, const std::string& where,
               std::string* error);

/// Copies the helper into an object no one else can change (a sealed
/// memory file; a nameless file where the system has none), then checks it
/// against `digest` (null: unchecked). Returns true with the descriptor in
/// `*helperFd`, which the caller closes. False with `*damaged` set when the
/// bytes differ from the digest, or with the reason in `error`.
bool LoadHelper(const ImagePieces& image, int parentFd, const uint8_t* digest, int* helperFd,
                bool* damaged, std::string* error);

/// Makes the directory `name` in `parentFd`, mode 0700, and opens it without
/// following a link; what it opened must be an empty directory owned by the
/// caller, else it was replaced in between. Returns the descriptor
/// (close-on-exec), or -1 with `*made` telling whether mkdir itself
/// succeeded and the reason in `error`.
int MakePrivateDir(int parentFd, const char* name, bool* made, std::string* error);

/// Prints one progress dot per twentieth of the archive.
class DotMeter {
 public:
  /// Dots for an archive of `total` bytes; prints nothing when `shown` is false.
  DotMeter(uint64_t total, bool shown);
  /// Prints the dots due once `done` bytes are consumed.
  void Advance(uint64_t done);
  /// Prints the dots still due for the whole archive.
  void Complete() { Advance(total_); }

 private:
  uint64_t total_;
  uint64_t chunk_;
  uint64_t printed_ = 0;
  bool shown_;
};

/// Unpacks the archive into the directory `dirFd`: pipe types run the
/// decompressor (the helper `helperFd`, or the system's) on the image file
/// positioned at the archive, into tar, which keeps the directory's own
/// mode; file types copy the archive into the directory and run the helper
/// there (its standard output dropped when `quiet`). `dots` follows the bytes
/// consumed. False, with the reason in `error`, when any step fails or a
/// stop signal arrives.
bool ExtractArchive(const ArchiveType& type, const ImagePieces& image, int helperFd, int dirFd,
                    DotMeter* dots, bool quiet, std::string* error);

/// Lists the archive's entries on standard output (pipe types only).
bool ListArchive(const ArchiveType& type, const ImagePieces& image, int helperFd,
                 std::string* error);

}  // namespace servinst

#endif  // SERVINST_STAGE1_EXTRACT_H
