// An archive over 4 GiB packs, verifies and unpacks. It takes minutes and
// about 20 GB of disk, so it runs only when SERVINST_LARGE_TEST=1.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image_util.h"
#include "testutil.h"

namespace {

using namespace testutil;

TEST(LargeArchiveTest, ArchiveOverFourGiBPacksAndUnpacks) {
  const char* on = std::getenv("SERVINST_LARGE_TEST");
  if (on == nullptr || std::string(on) != "1") {
    GTEST_SKIP() << "set SERVINST_LARGE_TEST=1 to pack and unpack a 4.5 GiB archive";
  }
  TempDir tmp;
  // 4.5 GiB of data no compressor can shrink, so that the archive itself is
  // over 4 GiB (xorshift: fast and the same on every run).
  const uint64_t kSize = 4608ull << 20;
  ASSERT_EQ(RunCommand("mkdir -p tree/Bin && printf '#!/bin/sh\\ncmp payload \"$BIG_PAYLOAD\"\\n' "
                       "> tree/Bin/setup && "
                       "chmod +x tree/Bin/setup",
                       tmp.path())
                .status,
            0);
  {
    FILE* out = std::fopen((tmp / "tree/payload").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = 88172645463325252ull;
    for (uint64_t written = 0; written < kSize; written += block.size() * 8) {
      for (uint64_t& w : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w = x;
      }
      ASSERT_EQ(std::fwrite(block.data(), 8, block.size(), out), block.size());
    }
    ASSERT_EQ(std::fclose(out), 0);
  }
  ASSERT_EQ(RunCommand("tar -C tree -cf - . | zstd -1 -T0 -q -c > big.tar.zst", tmp.path()).status,
            0);

  RunResult packed = RunCommand("/usr/bin/time -f 'pack %e s' " + Quote(imageutil::kPacker) +
                                    " --output big.img --tag zst --archive big.tar.zst",
                                tmp.path());
  ASSERT_EQ(packed.status, 0) << packed.err;
  imageutil::Block b;
  {
    // Only the stub's part of the image is read for its facts.
    RunResult head = RunCommand("head -c 4000000 big.img > head.bin", tmp.path());
    ASSERT_EQ(head.status, 0);
    b = imageutil::FindBlock(testutil::ReadFile(tmp / "head.bin"));
  }
  ASSERT_GE(b.count, 1u);
  EXPECT_GT(b.facts.archiveSize, 4ull << 30);
  EXPECT_EQ(b.facts.unpackedSize, kSize + 37);  // the payload and the setup script
  RunResult verified = RunCommand(
      "/usr/bin/time -f 'verify %e s' " + Quote(imageutil::kPacker) + " --verify big.img",
      tmp.path());
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

  // The unpacked tree goes when the installer ends: the installer compares.
  RunResult ran = RunCommand(
      "rm -f big.tar.zst && mkdir run && cd run && BIG_PAYLOAD=" + Quote(tmp / "tree/payload") +
          " /usr/bin/time -f 'unpack %e s' ../big.img -s",
      tmp.path());
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  std::printf("%s%s%s", packed.err.c_str(), verified.err.c_str(), ran.err.c_str());
}

}  // namespace
