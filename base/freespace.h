// The room a file system has left: free bytes and free entries, read from a
// path or an open descriptor, and sums of needs that can't wrap around.
#ifndef SERVINST_BASE_FREESPACE_H
#define SERVINST_BASE_FREESPACE_H

#include <cstdint>
#include <string>

namespace servinst {

/// What a file system has left for an unprivileged writer, and how it is
/// mounted.
struct FreeSpace {
  uint64_t bytes = 0;           ///< free bytes (UINT64_MAX when larger)
  uint64_t entries = 0;         ///< free files (inodes)
  bool entriesCounted = false;  ///< false: the file system keeps no count of files
  bool readOnly = false;
  bool noExec = false;

  /// True when `bytes` more bytes in `entries` more files fit; the file
  /// count is not checked where the file system keeps none.
  bool Fits(uint64_t needBytes, uint64_t needEntries) const {
    return bytes >= needBytes && (!entriesCounted || entries >= needEntries);
  }
};

/// The free space of the file system holding the open file `fd`. False,
/// with errno set and the system's reason in `err`, when it can't be read.
bool FreeSpaceOf(int fd, FreeSpace* space, std::string* err);

/// The free space of the file system holding `path` (links followed). False,
/// with errno set and the system's reason in `err`, when it can't be read.
bool FreeSpaceAt(const std::string& path, FreeSpace* space, std::string* err);

/// a + b, or UINT64_MAX when the sum does not fit: needs added up this way
/// never wrap round to a small figure that seems to fit.
inline uint64_t AddSaturating(uint64_t a, uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace servinst

#endif  // SERVINST_BASE_FREESPACE_H
