// What an image carries must start on old systems: every program piece
// (stub, helper, the setup inside the archive) is read as ELF and may ask for
// no dynamic loader and no C library version above 2.17.
#include <gtest/gtest.h>

#include <string>

#include "elf_util.h"
#include "image_util.h"
#include "testutil.h"

namespace {

using elfutil::AboveGlibc217;
using elfutil::Check;
using namespace testutil;

TEST(ElfCheckTest, TheCheckCatchesADynamicProgram) {
  // The machine's own shell is dynamic and needs a recent C library.
  const std::string failure = Check(ReadFile("/bin/sh"));
  EXPECT_NE(failure.find("needs the dynamic loader /lib64/ld-linux-x86-64.so.2"), std::string::npos)
      << failure;
  EXPECT_NE(failure.find("needs GLIBC_2.3"), std::string::npos) << failure;
  EXPECT_EQ(Check("#!/bin/sh\n"), "not a 64-bit ELF file");
  EXPECT_FALSE(AboveGlibc217("GLIBC_2.17"));
  EXPECT_FALSE(AboveGlibc217("GLIBC_2.2.5"));
  EXPECT_TRUE(AboveGlibc217("GLIBC_2.18"));
  EXPECT_TRUE(AboveGlibc217("GLIBC_3.0"));
}

TEST(ElfCheckTest, EveryProgramInTheImagesIsStatic) {
  if (SERVINST_SANITIZED) GTEST_SKIP() << "sanitized builds link the image's programs dynamically";
  TempDir tmp;
  // The sample image as built, and the same tree packed as zst.
  const std::string image = std::string(SERVINST_BINARY_DIR) + "/vireo-install.bin";
  RunResult packed = RunCommand(Quote(imageutil::kPacker) + " --output zst.img --tag zst --tree " +
                                    Quote(std::string(SERVINST_BINARY_DIR) + "/image-tree"),
                                tmp.path());
  ASSERT_EQ(packed.status, 0) << packed.err;
  for (const std::string& path : {image, tmp / "zst.img"}) {
    SCOPED_TRACE(path);
    imageutil::Pieces p = imageutil::Split(path);
    ASSERT_TRUE(p.ok);
    ASSERT_FALSE(p.helper.empty());
    EXPECT_EQ(Check(p.stub), "") << "stub";
    EXPECT_EQ(Check(p.helper), "") << "helper";
    ASSERT_TRUE(WriteFile(tmp / "helper", p.helper, 0755));
    ASSERT_TRUE(WriteFile(tmp / "archive", p.archive));
    RunResult r = RunCommand(
        "rm -rf x && mkdir x && ./helper -dc < archive | tar -C x -xf - ./Bin/setup", tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Check(ReadFile(tmp / "x/Bin/setup")), "") << "Bin/setup";
  }
}

}  // namespace
