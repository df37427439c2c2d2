// Packing a self-extracting image and checking one.
#ifndef SERVINST_PACKAGING_PACKER_H
#define SERVINST_PACKAGING_PACKER_H

#include <map>
#include <string>

namespace mkimage {

/// Everything one run of the packer was asked to do; each field is named
/// after the option that sets it.
struct Options {
  std::string output;               ///< --output: the image to write
  std::string tree;                 ///< --tree: a folder to archive
  std::string archive;              ///< --archive: a ready archive
  std::string tag;                  ///< --tag: the archive's type tag
  std::string helper;               ///< --helper: a program path, a name on PATH or "none"
  std::string stub;                 ///< --stub: the prebuilt stub
  std::string verify;               ///< --verify: an image to check
  std::string level;                ///< --level: the compressor's level (empty: the tag's highest)
  bool withReferenceSetup = false;  ///< --with-reference-setup: add Layout::setup as Bin/setup
  std::string setup;                ///< --setup: the second stage to start instead of Bin/setup
  bool noSetup = false;             ///< --no-setup: a tree without Bin/setup is packed
  bool allowWorldWritable = false;  ///< --allow-world-writable
  bool allowSetid = false;          ///< --allow-setid
};

/// The stub and helpers found beside the packer, used when no option names others.
struct Layout {
  std::string stub;  ///< default stub path (empty: none found)
  /// The bundled helpers found, by their name in the archive type table.
  std::map<std::string, std::string> helpers;
  std::string setup;  ///< the reference second stage (empty: none found)
};

/// Packs the image `opts` describes with `layout`'s defaults. True with the
/// report lines in *report; false with *err, leaving nothing behind. Lines
/// the user should read either way (what an --allow option let through)
/// are added to *warnings.
bool Pack(const Options& opts, const Layout& layout, std::string* report, std::string* warnings,
          std::string* err);

/// Checks `image` against its facts block: 0 when both digests match (the
/// facts in *report), 1 when a piece differs (*err names it), 2 when the
/// image can't be read or holds no filled block (*err says why).
int Verify(const std::string& image, std::string* report, std::string* err);

/// Unlinks the image being written; safe in a signal handler.
void RemovePartialImage();

}  // namespace mkimage

#endif  // SERVINST_PACKAGING_PACKER_H
