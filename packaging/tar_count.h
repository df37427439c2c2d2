// Reads a tar stream as it passes and adds up the sizes of its entries.
#ifndef SERVINST_PACKAGING_TAR_COUNT_H
#define SERVINST_PACKAGING_TAR_COUNT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace mkimage {

/// Follows the headers of a ustar, GNU or pax tar stream fed to it in pieces
/// of any size and sums the data bytes of its regular files (what unpacking
/// writes to disk); links, directories and metadata records count nothing.
class TarCounter {
 public:
  /// Takes the next `len` bytes of the stream.
  void Feed(const char* data, size_t len);
  /// Sum of the regular files' sizes seen so far.
  uint64_t total() const { return total_; }
  /// True when the stream read so far is a well-formed tar archive that has
  /// reached its end marker (at least one zero block).
  bool Complete() const { return error_.empty() && zeroBlocks_ > 0; }
  /// Why the stream is not a tar archive; empty while it looks like one.
  const std::string& error() const { return error_; }

 private:
  void Header();

  char block_[512] = {};
  size_t filled_ = 0;      ///< bytes of block_ received
  uint64_t skip_ = 0;      ///< data and padding bytes still to pass over
  uint64_t keepData_ = 0;  ///< bytes of a pax record block still to collect
  std::string pax_;        ///< the pax extended header being collected
  bool paxSize_ = false;   ///< the next entry's size comes from a pax record
  uint64_t paxSizeValue_ = 0;
  int zeroBlocks_ = 0;
  uint64_t total_ = 0;
  std::string error_;
};

}  // namespace mkimage

#endif  // SERVINST_PACKAGING_TAR_COUNT_H
