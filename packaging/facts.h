// Copying a piece into an image while its digest is taken.
#ifndef SERVINST_PACKAGING_FACTS_H
#define SERVINST_PACKAGING_FACTS_H

#include <sha2.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace mkimage {

/// Copies `len` bytes from `in` (at its current offset) to `out` (when not
/// -1), adding them to `ctx` (when not null). False with *err on a short
/// read or a failed write.
bool CopyDigesting(int in, int out, uint64_t len, SHA2_CTX* ctx, std::string* err);

}  // namespace mkimage

#endif  // SERVINST_PACKAGING_FACTS_H
