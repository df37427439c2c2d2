// The list of a distribution's file digests that the packer ships at the top
// of the archive and the installer reads back, and the one-line path escape
// that this list and the install manifest share.
#ifndef SERVINST_BASE_DIGEST_LIST_H
#define SERVINST_BASE_DIGEST_LIST_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace servinst {

/// The list's name at the archive's top level (and in the unpacked tree).
constexpr const char kDistDigestsFile[] = ".vireo-dist-digests";

/// One regular file of the distribution; `path` is relative to its top.
struct DigestListEntry {
  mode_t mode = 0;     ///< the permission bits (07777)
  uint64_t size = 0;   ///< its size in bytes
  std::string sha256;  ///< 64 lower-case hex digits
  std::string path;
};

/// `s` as one line: a backslash doubled, a line feed as "\n".
std::string EscapeLine(const std::string& s);

/// Undoes EscapeLine into `out`; false when `s` holds an unknown escape.
bool UnescapeLine(const std::string& s, std::string* out);

/// The list's text for `entries`, in the order given.
std::string FormatDigestList(const std::vector<DigestListEntry>& entries);

/// Reads a list's `text` into `entries`. False and `err` when it is not such
/// a list; `entries` is then left as it was.
bool ParseDigestList(const std::string& text, std::vector<DigestListEntry>* entries,
                     std::string* err);

}  // namespace servinst

#endif  // SERVINST_BASE_DIGEST_LIST_H
