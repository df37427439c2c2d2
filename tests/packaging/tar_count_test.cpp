// Adding up a tar stream's entry sizes from hand-made headers: the dialects
// the packer meets and the damage it must notice.
#include "packaging/tar_count.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "testutil.h"

namespace {

using namespace testutil;

using mkimage::TarCounter;

/// One 512-byte header. `size` goes into the size field in octal, or in
/// base-256 when `base256` is set; the checksum is computed unless `badSum`.
std::string Header(const std::string& name, char type, unsigned long long size,
                   bool base256 = false, bool badSum = false) {
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  std::memcpy(&h[100], "0000644", 7);
  std::memcpy(&h[108], "0000000", 7);
  std::memcpy(&h[116], "0000000", 7);
  if (base256) {
    h[124] = static_cast<char>(0x80);
    for (int i = 11; i >= 1; --i, size >>= 8) h[124 + i] = static_cast<char>(size & 0xff);
  } else {
    char field[13];
    std::snprintf(field, sizeof field, "%011llo", size);
    std::memcpy(&h[124], field, 11);
  }
  std::memcpy(&h[136], "14000000000", 11);
  h[156] = type;
  std::memcpy(&h[257], "ustar", 6);
  std::memcpy(&h[263], "00", 2);
  unsigned sum = 0;
  std::memset(&h[148], ' ', 8);
  for (unsigned char c : h) sum += c;
  char field[8];
  std::snprintf(field, sizeof field, "%06o", badSum ? sum + 1 : sum);
  std::memcpy(&h[148], field, 7);
  return h;
}

/// `n` data bytes padded to whole blocks.
std::string Data(size_t n, char fill = 'x') {
  std::string d(n, fill);
  d.resize((n + 511) / 512 * 512, '\0');
  return d;
}

const std::string kEnd(1024, '\0');

/// A pax extended header whose one record sets the next entry's size.
std::string PaxSize(unsigned long long size) {
  std::string rec = " size=" + std::to_string(size) + "\n";
  std::string len = std::to_string(rec.size() + 2);
  if (len.size() + rec.size() != std::stoul(len)) len = std::to_string(rec.size() + len.size());
  rec = len + rec;
  return Header("./PaxHeaders/f", 'x', rec.size()) + rec + std::string(512 - rec.size(), '\0');
}

TEST(TarCounterTest, SumsRegularFilesOfEachDialect) {
  struct Case {
    std::string name, stream;
    unsigned long long total;
    bool complete;
  } cases[] = {
      {"plain files, folder and links",
       Header("./", '5', 0) + Header("./a", '0', 5) + Data(5) + Header("./b", '\0', 700) +
           Data(700) + Header("./c", '2', 0) + Header("./d", '1', 0) + kEnd,
       705, true},
      {"a hard link claiming a size carries no data",
       Header("./a", '0', 3) + Data(3) + Header("./d", '1', 999) + Header("./e", '0', 2) + Data(2) +
           kEnd,
       5, true},
      {"GNU long name record",
       Header("././@LongLink", 'L', 300) + Data(300, 'n') + Header("./long", '0', 10) + Data(10) +
           kEnd,
       10, true},
      {"pax size over the header's",
       PaxSize(1234) + Header("./f", '0', 0) + Data(1234) + Header("./g", '0', 1) + Data(1) + kEnd,
       1235, true},
      {"global pax record",
       Header("./g", 'g', 20) + Data(20) + Header("./f", '0', 4) + Data(4) + kEnd, 4, true},
      {"only an end marker", kEnd, 0, true},
      {"anything after the end marker is not read",
       Header("./a", '0', 1) + Data(1) + kEnd + std::string(512, 'z'), 1, true},
      {"no end marker", Header("./a", '0', 1) + Data(1), 1, false},
      {"base-256 size of 9 GiB (data not yet seen)",
       Header("./huge", '0', 9ull << 30, true) + Data(4096), 9ull << 30, false},
      {"damaged checksum", Header("./a", '0', 1, false, true) + Data(1) + kEnd, 0, false},
      {"not a tar at all", std::string(2048, 'B') + kEnd, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and one byte at a time: the same result.
    TarCounter whole, bytewise;
    whole.Feed(c.stream.data(), c.stream.size());
    for (char ch : c.stream) bytewise.Feed(&ch, 1);
    for (const TarCounter* t : {&whole, &bytewise}) {
      EXPECT_EQ(t->total(), c.total);
      EXPECT_EQ(t->Complete(), c.complete) << t->error();
    }
  }
}

TEST(TarCounterTest, AgreesWithGnuTarOnARealStream) {
  // Sizes around the block boundaries, through GNU tar itself.
  TempDir tmp;
  ASSERT_TRUE(MakeDirs(tmp / "tree"));
  ASSERT_EQ(RunCommand("for n in 0 1 511 512 513 10000; do head -c $n /dev/zero > f$n; done && "
                       "tar --format=gnu -cf ../stream.tar .",
                       tmp / "tree")
                .status,
            0);
  std::string tarPath = tmp / "stream.tar";
  FILE* f = std::fopen(tarPath.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  TarCounter t;
  char buf[777];  // an odd piece size on purpose
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) t.Feed(buf, n);
  std::fclose(f);
  EXPECT_TRUE(t.Complete()) << t.error();
  EXPECT_EQ(t.total(), 0u + 1 + 511 + 512 + 513 + 10000);
}

}  // namespace
