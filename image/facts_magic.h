// Finding the facts block by its magic, in a stub or a packed image. Only
// the packer and the tests link this: its copy of the magic must never lie
// in the stub, whose block has to be the magic's only occurrence there.
#ifndef SERVINST_IMAGE_FACTS_MAGIC_H
#define SERVINST_IMAGE_FACTS_MAGIC_H

#include <cstddef>
#include <string>

namespace servinst {

/// Offset of the first occurrence of the facts magic in `len` bytes of
/// `data` at or after `from`, or `len` when there is none.
size_t NextFactsMagic(const char* data, size_t len, size_t from);

/// Where the facts block lies in `len` bytes of `data`: true with its offset
/// in `*offset` when the magic occurs exactly once and a whole block follows
/// it; false with `*err` saying none, how many, or that it is cut off.
bool FindFactsBlock(const char* data, size_t len, size_t* offset, std::string* err);

}  // namespace servinst

#endif  // SERVINST_IMAGE_FACTS_MAGIC_H
