/*
 * Searches a byte buffer for the 16-byte facts magic. NextFactsMagic finds the next occurrence
 * from an offset, and FindFactsBlock counts every occurrence and accepts only a single one
 * followed by a whole block.
 */
#include "image/facts_magic.h"

#include <cstring>

#include "image/image_facts.h"

namespace servinst {

namespace {

const char kMagic[16] = SERVINST_FACTS_MAGIC;

}  // namespace

size_t NextFactsMagic(const char* data, size_t len, size_t from) {
  if (from >= len) return len;
  const void* hit = memmem(data + from, len - from, kMagic, sizeof kMagic);
  return hit == nullptr ? len : static_cast<size_t>(static_cast<const char*>(hit) - data);
}

bool FindFactsBlock(const char* data, size_t len, size_t* offset, std::string* err) {
  size_t found = 0;
  // Restarting at at + 1 also counts overlapping occurrences; only the first offset is kept for
  // the single-hit case.
  for (size_t at = NextFactsMagic(data, len, 0); at < len; at = NextFactsMagic(data, len, at + 1)) {
    if (found++ == 0) *offset = at;
  }
  if (found == 1 && *offset + kFactsSize <= len) return true;
  if (found == 0) {
    *err = "no facts block in the stub";
  } else if (found == 1) {
    *err = "the stub's facts block is cut off";
  } else {
    *err = "the facts block's magic occurs " + std::to_string(found) + " times in the stub";
  }
  return false;
}

}  // namespace servinst
