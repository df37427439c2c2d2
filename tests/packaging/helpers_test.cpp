// The decompress-only helpers appended to images, against the stock tools.
#include <gtest/gtest.h>

#include <string>

#include "image_util.h"
#include "testutil.h"

namespace {

using namespace testutil;

// Pairs a built helper with the stock compressor that makes its input. The compressor may carry
// options, as "zstd -q" does, so it is spliced into shell text unquoted while the helper's path is
// quoted.
struct Helper {
  std::string path, compressor;
};
const Helper kHelpers[] = {{imageutil::kBunzip, "bzip2"}, {imageutil::kUnzstd, "zstd -q"}};

// Each test gets a fresh TempDir, and SetUp writes "plain" into it before the test body runs, so
// every case compresses from and compares against that file by name.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Larger than every buffer of the helpers, text and noise mixed.
    ASSERT_EQ(
        RunCommand("{ seq 1 300000; head -c 2000000 /dev/urandom; seq 5 9; } > plain", tmp_.path())
            .status,
        0);
  }
  TempDir tmp_;
};

// For each helper, each case makes "in" with the stock tool and then decompresses it with the
// helper. The case passes only if the helper exits 0 and its output matches plain byte for byte.
// Every case overwrites in and out.
TEST_F(HelperTest, UndoTheStockCompressors) {
  for (const Helper& h : kHelpers) {
    const std::string c = h.compressor, helper = Quote(h.path);
    struct Case {
      std::string name, make, args;
    } cases[] = {
        {"default level", c + " -c plain > in", "-dc"},
        {"fastest level", c + " -1 -c plain > in", "-d -c"},
        {"strongest level", c + " -9 -c plain > in", "-cd"},
        {"two streams end to end",
         "head -c 1000000 plain > p1 && tail -c +1000001 plain > p2 && " + c + " -c p1 > in && " +
             c + " -c p2 >> in",
         "-dc"},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(h.path + ": " + k.name);
      // ASSERT rather than EXPECT: if the stock tool fails, the helper would be judged on a
      // missing or stale "in".
      ASSERT_EQ(RunCommand(k.make, tmp_.path()).status, 0);
      RunResult r = RunCommand(helper + " " + k.args + " < in > out && cmp out plain", tmp_.path());
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.err, "");
    }
  }
}

// Every case must make the helper exit nonzero and write something to stderr. Here the damage
// comes from the input or from the arguments, never from the helper itself.
TEST_F(HelperTest, RefuseDamagedInputAndOtherWork) {
  for (const Helper& h : kHelpers) {
    const std::string helper = Quote(h.path);
    // "good" is made once per helper, and its size sets the truncation points. For example, a
    // 1000-byte stream is cut to 500 bytes and to 999 bytes.
    ASSERT_EQ(RunCommand(h.compressor + " -c plain > good", tmp_.path()).status, 0);
    const size_t size = ReadFile(tmp_ / "good").size();
    struct Case {
      std::string name, make, args;
    } cases[] = {
        {"empty input", ": > in", "-dc"},
        {"cut short", "head -c " + std::to_string(size / 2) + " good > in", "-dc"},
        {"cut by one byte", "head -c " + std::to_string(size - 1) + " good > in", "-dc"},
        {"not compressed", "cp plain in", "-dc"},
        {"garbage after the stream", "cp good in && echo trailing >> in", "-dc"},
        {"compressing is not its job", "cp plain in", "-c"},
        {"no options", "cp good in", ""},
        {"a file name", "cp good in", "-dc in"},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(h.path + ": " + k.name);
      ASSERT_EQ(RunCommand(k.make, tmp_.path()).status, 0);
      RunResult r = RunCommand(helper + " " + k.args + " < in > out", tmp_.path());
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err, "") << "a failure says why";
    }
  }
}

}  // namespace
