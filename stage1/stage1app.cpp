// Entry point of the self-extracting image. The stub is built once; the
// packer writes the sizes, the type tag and the digests of what it appends
// into the facts block below.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/facts.h"
#include "image/image_facts.h"
#include "stage1/stage1.h"

// The only place the magic appears in the stub: the packer finds the block
// by it. `const` keeps the block in read-only data; `used` keeps it in the
// file even though the code reaches it only through a laundered pointer.
// External linkage makes debug information record the block's address, not
// a second copy of its bytes that the packer would also find.
extern const servinst::ImageFacts g_imageFacts;
// clang-format off
__attribute__((used)) const servinst::ImageFacts g_imageFacts = {
    SERVINST_FACTS_MAGIC, servinst::kFactsVersion, 0, 0, 0, 0, {}, {}, {}, 0, {},
    SERVINST_DEFAULT_SECOND_STAGE, {}};
// clang-format on

int main(int argc, char** argv) {
  const servinst::ImageFacts* block = &g_imageFacts;
  // The compiler must not assume the block still holds what it was built with.
  asm("" : "+r"(block));

  servinst::Facts facts;
  std::string error;
  if (!servinst::ReadFacts(*block, &facts, &error)) {
    std::fprintf(stderr, "Error: %s\n", error.c_str());
    return 255;
  }
  // Never destroyed: Main64 ends the process or replaces it.
  Stage1* stage = new Stage1;
  stage->facts = &facts;
  stage->Main64(facts.archiveSize, facts.helperSize, facts.tag, argc, argv);
}
