// The packer's list of a distribution's digests: what is written reads back,
// and a damaged list is refused as a whole.
#include "base/digest_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Sixty-four lower-case hex digits, the one digest form the parser takes; the refused cases below
// drop one digit or switch to upper case.
const std::string kDigest(64, 'a');

TEST(DigestListTest, WrittenListsReadBack) {
  std::vector<servinst::DigestListEntry> in(3);
  in[0] = {0755, 12, kDigest, "Bin/slta"};
  // The backslash and newline in this path only survive if the writer escapes them and the reader
  // undoes the escapes.
  in[1] = {0600, 0, std::string(64, '0'), "Lib/a name with\\back\nslash"};
  // Mode 04644 carries a bit above the permission bits, and the size is 2^64-1, the largest 64-bit
  // value; the refused "size too large" case is one more.
  in[2] = {04644, 18446744073709551615ull, std::string(64, 'f'), "x y"};
  const std::string text = servinst::FormatDigestList(in);
  // The inner find ends the header, the outer one ends the first entry, so the substring is
  // exactly two lines: the written order is mode, digest, size, path, and the mode has four octal
  // digits.
  EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
            "vireo-dist-digests 1\nfile 0755 " + kDigest + " 12 Bin/slta\n");
  std::vector<servinst::DigestListEntry> out;
  std::string err;
  ASSERT_TRUE(servinst::ParseDigestList(text, &out, &err)) << err;
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(out[i].mode, in[i].mode);
    EXPECT_EQ(out[i].size, in[i].size);
    EXPECT_EQ(out[i].sha256, in[i].sha256);
    EXPECT_EQ(out[i].path, in[i].path);
  }
}

TEST(DigestListTest, DamagedListsAreRefused) {
  const std::string head = "vireo-dist-digests 1\n";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"other header", "vireo-dist-digests 2\n"},
      {"cut line", head + "file 0644 " + kDigest + " 3 a"},
      {"short digest", head + "file 0644 " + kDigest.substr(1) + " 3 a\n"},
      {"upper-case digest", head + "file 0644 " + std::string(64, 'A') + " 3 a\n"},
      {"bad mode", head + "file 0648 " + kDigest + " 3 a\n"},
      {"no size", head + "file 0644 " + kDigest + "  a\n"},
      {"size not a number", head + "file 0644 " + kDigest + " 3k a\n"},
      {"size too large", head + "file 0644 " + kDigest + " 18446744073709551616 a\n"},
      {"no path", head + "file 0644 " + kDigest + " 3 \n"},
      {"bad escape", head + "file 0644 " + kDigest + " 3 a\\t\n"},
      {"other kind", head + "link 0644 " + kDigest + " 3 a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One entry before parsing: if a refused list had cleared or appended to the output, the size
    // would differ.
    std::vector<servinst::DigestListEntry> out(1);
    std::string err;
    EXPECT_FALSE(servinst::ParseDigestList(c.text, &out, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(out.size(), 1u) << "a refused list changes nothing";
  }
}

}  // namespace
