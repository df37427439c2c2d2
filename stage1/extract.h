// Unpacking the image's archive: where its pieces lie, the room it needs,
// the temporary helper, and the decompressor and tar run on the image's own
// file.
#ifndef SERVINST_STAGE1_EXTRACT_H
#define SERVINST_STAGE1_EXTRACT_H

#include <cstdint>
#include <string>

namespace servinst {

/// How an archive type is unpacked.
struct ArchiveType {
  const char* tag;
  /// The decompressor's arguments behind its name; null: not a pipe type.
  const char* const* decompressArgs;
  /// The decompressor found on the PATH; null: the appended helper.
  const char* systemDecompressor;
  /// Name of the archive file inside the extraction directory (file types).
  const char* archiveFile;
  /// Arguments of the helper behind its name, before the archive file (file types).
  const char* helperOption;
};

/// The type whose tag is `tag` (whole-string match), or null.
const ArchiveType* FindArchiveType(const char* tag);

/// The running image and where its two appended pieces lie.
struct ImagePieces {
  int fd = -1;  ///< the image, open for reading (close-on-exec)
  uint64_t size = 0;
  uint64_t helperOffset = 0;
  uint64_t helperSize = 0;
  uint64_t archiveOffset = 0;
  uint64_t archiveSize = 0;
};

/// Opens the running image (named by argv[0], else /proc/self/exe) and
/// locates the pieces from its end. False, with the reason in `error`, when
/// it can't be opened. A file shorter than the pieces gives `*shortBy` > 0.
bool OpenImage(const char* argv0, uint64_t archiveSize, uint64_t helperSize, ImagePieces* image,
               uint64_t* shortBy, std::string* error);

/// Bytes an extraction of `type` needs on disk: the unpacked size, a margin
/// for file system blocks, the helper, and the archive file where one is made.
uint64_t RoomNeeded(const ArchiveType& type, uint64_t unpackedSize, uint64_t helperSize,
                    uint64_t archiveSize);

/// False, with both figures in `error`, when the working directory's file
/// system has less than `needed` bytes free, counting the space that a
/// leftover `extractDir` will give back.
bool CheckRoom(uint64_t needed, const char* extractDir, std::string* error);

/// Writes the helper's bytes to a fresh file at `path` (never through a
/// link) and makes it executable. False, with the reason in `error`, on failure.
bool WriteHelper(const ImagePieces& image, const char* path, std::string* error);

/// Removes `path` and everything under it (a link itself, never its target).
void RemoveTree(const char* path);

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

/// Unpacks the archive into `dir` (which exists): pipe types run the
/// decompressor on the image file positioned at the archive, into tar; file
/// types copy the archive into `dir` and run the helper there (its standard
/// output dropped when `quiet`). `dots` follows the bytes consumed. False,
/// with the reason in `error`, when any step fails.
bool ExtractArchive(const ArchiveType& type, const ImagePieces& image, const std::string& helper,
                    const char* dir, DotMeter* dots, bool quiet, std::string* error);

/// Lists the archive's entries on standard output (pipe types only).
bool ListArchive(const ArchiveType& type, const ImagePieces& image, const std::string& helper,
                 std::string* error);

}  // namespace servinst

#endif  // SERVINST_STAGE1_EXTRACT_H
