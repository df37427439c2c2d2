// The record a completed install leaves in its install directory: the
// product and version, when it was installed, and every file it installed
// or generated with its mode and SHA-256 digest.
#ifndef SERVINST_SERVINSTLIB_MANIFEST_H
#define SERVINST_SERVINSTLIB_MANIFEST_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace manifest {

/// The folder that holds the manifest, relative to the install directory.
extern const char kFolder[];
/// The manifest file, relative to the install directory.
extern const char kFile[];

/// What an entry records.
enum class Kind {
  kFile,  ///< a regular file the install wrote
  kLink,  ///< a symbolic link the install made; the digest is of its target text
  kKept,  ///< a generated file changed by hand that the install kept as it found it
};

/// One recorded file; `path` is relative to the install directory.
struct Entry {
  Kind kind = Kind::kFile;
  mode_t mode = 0;     ///< the permission bits (07777)
  std::string sha256;  ///< 64 lower-case hex digits
  std::string path;
};

/// The whole record of one install.
struct Manifest {
  std::string product;
  std::string version;
  std::string date;  ///< UTC, 2026-12-12T20:30:00Z
  std::vector<Entry> entries;

  /// The entry of `path`, or null; the pointer lives as long as `entries` is unchanged.
  const Entry* Find(const std::string& path) const;
  /// Records `rel` as it now is under `root` (replacing an earlier entry of
  /// the same path), as kKept when `kept`. False and `err` when it is no
  /// regular file or link, or can't be read.
  bool Add(const std::string& root, const std::string& rel, bool kept, std::string* err);
};

/// The SHA-256 of `data` as 64 lower-case hex digits.
std::string DigestOfText(const std::string& data);

/// The SHA-256 of the file at `path` (links followed); false and `err` when
/// it can't be read.
bool DigestOfFile(const std::string& path, std::string* hex, std::string* err);

/// `path` as one printable line: a backslash doubled, a line feed as "\n",
/// other control characters as "\xHH".
std::string Printable(const std::string& path);

/// The current time as the manifest writes dates.
std::string Now();

/// Writes `m` as `<root>/.vireo-install/manifest`, mode 0600: the folder is
/// made (0700) when missing, the text goes into a file created exclusively
/// beside the manifest, is synced and renamed over it. False and `err` when
/// any step fails; no partial manifest is ever left in place.
bool Write(const std::string& root, const Manifest& m, std::string* err);

/// Reads `<root>/.vireo-install/manifest` into `m`. False and `err` when it
/// is absent (errno ENOENT), unreadable or not a manifest.
bool Read(const std::string& root, Manifest* m, std::string* err);

/// How an install directory differs from its manifest; paths relative to it.
struct Difference {
  std::vector<std::string> changed;  ///< content, mode or type differ
  std::vector<std::string> added;    ///< not recorded
  std::vector<std::string> removed;  ///< recorded, but absent
  bool Empty() const { return changed.empty() && added.empty() && removed.empty(); }
};

/// Compares the files under `root` with `m`. The manifest's folder is never
/// listed as added, nor anything for which `passOver(rel)` is true (a folder
/// passed over is not entered). Links to folders are not followed unless
/// recorded files lie below them. False and `err` only when `root` can't be
/// read at all.
bool Compare(const std::string& root, const Manifest& m,
             const std::function<bool(const std::string&)>& passOver, Difference* diff,
             std::string* err);

}  // namespace manifest

#endif  // SERVINST_SERVINSTLIB_MANIFEST_H
