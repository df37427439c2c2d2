// The archive type tags an image may carry: for each, how the packer makes
// the archive, how the stub unpacks it, and whether and how a helper does.
// Adding a tag is adding one row to the table in archive_types.cpp.
#ifndef SERVINST_IMAGE_ARCHIVE_TYPES_H
#define SERVINST_IMAGE_ARCHIVE_TYPES_H

#include <cstddef>

namespace servinst {

/// One archive type tag. The stub reads the unpacking fields, the packer the
/// packing and probing ones; both find the row by its tag.
struct ArchiveType {
  const char* tag;
  /// The decompressor's arguments behind its name, reading the archive on
  /// standard input and writing a tar stream; null: not a pipe type, the
  /// helper unpacks an archive file itself.
  const char* const* decompressArgs;
  /// The decompressor the stub finds on the PATH; null: the appended helper.
  const char* systemDecompressor;
  /// Name of the archive file inside the extraction directory (file types).
  const char* archiveFile;
  /// Arguments of the helper behind its name, before the archive file (file types).
  const char* helperOption;
  /// The packer's compressor from a tar stream, "%d" standing for the level
  /// when the type has levels; null: only ready archives are packed.
  const char* compress;
  /// The compressor's lowest and highest levels; the highest is the default (0: none).
  int minLevel;
  int maxLevel;
  /// The command the packer reads a ready archive's tar stream with when no
  /// helper is appended (null: the helper's decompressArgs, or unreadable).
  const char* hostDecompress;
  /// The helper installed beside the packer for this type (null: none ships).
  const char* bundledHelper;
  /// kProbeText compressed for the helper: the packer runs the helper with
  /// decompressArgs on it and wants kProbeText back (null: no probe).
  const unsigned char* probe;
  size_t probeSize;

  /// True when the type is unpacked by the appended helper.
  bool NeedsHelper() const { return systemDecompressor == nullptr; }
  /// True when the archive is a tar stream through a decompressor.
  bool IsPipe() const { return decompressArgs != nullptr; }
};

/// What every helper's probe decompresses to.
extern const char kProbeText[];
/// Bytes of kProbeText (without its terminating NUL).
extern const size_t kProbeTextSize;

/// Every archive type, in the order they are listed to users; the first is
/// the packer's default.
extern const ArchiveType kArchiveTypes[];
/// Number of rows in kArchiveTypes.
extern const size_t kArchiveTypeCount;

/// The type whose tag is `tag` (whole-string match), or null; owned by the table.
const ArchiveType* FindArchiveType(const char* tag);

}  // namespace servinst

#endif  // SERVINST_IMAGE_ARCHIVE_TYPES_H
