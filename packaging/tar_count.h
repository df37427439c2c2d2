// Reads a tar stream as it passes and adds up the sizes of its entries.
#ifndef SERVINST_PACKAGING_TAR_COUNT_H
#define SERVINST_PACKAGING_TAR_COUNT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace mkimage {

/// Follows the headers of a ustar, GNU or pax tar stream fed to it in pieces
/// of any size and sums the data bytes of its regular files (what unpacking
/// writes to disk); links, directories and metadata records count nothing.
class TarCounter {
 public:
  /// Called once for each entry of the stream: its full name (from a pax
  /// path record or a GNU long name when there is one), mode bits and type
  /// flag ('0' a file, '5' a folder, ...).
  using Observer = std::function<void(const std::string& name, uint32_t mode, char type)>;
  /// Sets the function that sees every entry from here on (empty: none).
  void set_observer(Observer observer) { observer_ = std::move(observer); }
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
  std::string EntryName() const;

  char block_[512] = {};
  size_t filled_ = 0;             ///< bytes of block_ received
  uint64_t skip_ = 0;             ///< data and padding bytes still to pass over
  uint64_t keepData_ = 0;         ///< bytes of a pax or long-name record still to collect
  std::string pax_;               ///< the pax extended header being collected
  std::string longName_;          ///< a GNU long name record being collected, or the last one
  std::string* collect_ = &pax_;  ///< where the record being read goes
  std::string paxPath_;           ///< the next entry's name from a pax record
  Observer observer_;
  bool paxSize_ = false;  ///< the next entry's size comes from a pax record
  uint64_t paxSizeValue_ = 0;
  int zeroBlocks_ = 0;
  uint64_t total_ = 0;
  std::string error_;
};

}  // namespace mkimage

#endif  // SERVINST_PACKAGING_TAR_COUNT_H
