// The facts block inside a stub or an image: finding it, and the digests it records.
#ifndef SERVINST_PACKAGING_FACTS_H
#define SERVINST_PACKAGING_FACTS_H

#include <sha2.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "image/image_facts.h"

namespace mkimage {

/// Where the block's magic occurs in `len` bytes of `data`: its offset when it
/// occurs exactly once; otherwise false with *err saying none or how many.
bool FindFacts(const char* data, size_t len, size_t* offset, std::string* err);

/// Copies `len` bytes from `in` (at its current offset) to `out` (when not
/// -1), adding them to `ctx` (when not null). False with *err on a short
/// read or a failed write.
bool CopyDigesting(int in, int out, uint64_t len, SHA2_CTX* ctx, std::string* err);

}  // namespace mkimage

#endif  // SERVINST_PACKAGING_FACTS_H
