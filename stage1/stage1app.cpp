// Entry point of the self-extracting image. packaging/mkimage compiles it
// with the sizes of the appended helper and archive and the archive's type.
#include "stage1/stage1.h"

#ifndef STAGE1_ARCHIVE_SIZE
#define STAGE1_ARCHIVE_SIZE 11854105
#endif
#ifndef STAGE1_HELPER_SIZE
#define STAGE1_HELPER_SIZE 89741
#endif
#ifndef STAGE1_ARCHIVE_TAG
#define STAGE1_ARCHIVE_TAG "bz2"
#endif

int main(int argc, char** argv) {
  // Never destroyed: Main ends the process or replaces it.
  Stage1* stage = new Stage1;
  stage->Main(STAGE1_ARCHIVE_SIZE, STAGE1_HELPER_SIZE, STAGE1_ARCHIVE_TAG, argc, argv);
}
