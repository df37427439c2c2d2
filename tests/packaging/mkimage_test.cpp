// The packer as a release engineer runs it: real trees in a temporary folder,
// real tar and compressors, images read back byte by byte.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "image_util.h"
#include "testutil.h"

namespace {

using imageutil::kBunzip;
using imageutil::kPacker;
using imageutil::kStub;
using imageutil::kUnzstd;
using namespace testutil;

// A tree with what trips up tar readers: a name over 100 bytes (a GNU long
// name record), a link, a hard link, an empty file and folder, odd modes.
const char kMakeTree[] =
    "set -e\n"
    "mkdir -p \"$T/Bin\" \"$T/Lib/empty\" \"$T/Content/a-rather-long-folder-name-to-pass-the-"
    "hundred-bytes-of-a-tar-name-field/and-one-more-level-below-it\"\n"
    "printf '#!/bin/sh\\necho stage two\\n' > \"$T/Bin/setup\"; chmod 750 \"$T/Bin/setup\"\n"
    "head -c 300000 /dev/urandom > \"$T/Lib/noise.bin\"\n"
    "seq 1 20000 > \"$T/Lib/numbers.txt\"; chmod 600 \"$T/Lib/numbers.txt\"\n"
    ": > \"$T/Lib/empty.txt\"\n"
    "echo deep > \"$T/Content/a-rather-long-folder-name-to-pass-the-hundred-bytes-of-a-tar-"
    "name-field/and-one-more-level-below-it/file with spaces.txt\"\n"
    "ln -s ../Lib/numbers.txt \"$T/Bin/numbers\"\n"
    "ln \"$T/Lib/noise.bin\" \"$T/Lib/noise-again.bin\"\n";

/// Runs the built packer with `args` in `dir`.
RunResult Packer(const std::string& args, const std::string& dir, const std::string& env = "") {
  // env goes before the packer, so an assignment such as "SOURCE_DATE_EPOCH=1" applies to this one
  // command, and a prefix such as "env -u X" runs the packer through env. With an empty env, only
  // a harmless leading space is added.
  return RunCommand(env + " " + Quote(kPacker) + " " + args, dir);
}

/// Bytes of the tree's regular files, each inode once: what unpacking writes.
unsigned long long TreeBytes(const std::string& tree) {
  // find prints the inode and size of each regular file, and sort -u folds the two hard-linked
  // noise files into one line, so their bytes count once. awk's "s+0" prints 0 rather than an
  // empty line for a tree with no files.
  RunResult r = RunCommand(
      "find . -type f -printf '%i %s\\n' | sort -u | awk '{s+=$2} END {print s+0}'", tree);
  // std::stoull throws when the output holds no number, which ends the test with an exception.
  return std::stoull(r.out);
}

/// The digest list the packer should add for `tree`, made with find, stat
/// and sha256sum: every regular file in byte order of its path.
std::string ExpectedDigestList(const std::string& tree) {
  // Each path has its "./" removed and is sorted with LC_ALL=C, which gives byte order rather than
  // the locale's order. The "0" before stat's mode makes printf read the mode as octal: 750
  // becomes 0750 and prints "0750", and 4755 prints "4755". Symlinks are left out by -type f,
  // while both hard links are listed.
  RunResult r = RunCommand(
      "echo 'vireo-dist-digests 1'; find . -type f | sed 's,^\\./,,' | LC_ALL=C sort | "
      "while IFS= read -r f; do printf 'file %04o %s %s %s\\n' 0$(stat -c %a \"$f\") "
      "$(sha256sum < \"$f\" | cut -c1-64) $(stat -c %s \"$f\") \"$f\"; done",
      tree);
  // EXPECT rather than ASSERT, because a fatal assertion cannot return a value from a function
  // that returns one. The test is marked failed and the caller goes on.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

class PackerTest : public ::testing::Test {
 protected:
  std::string MakeTree(const std::string& name) {
    std::string tree = tmp_ / name;
    // T is set on its own line, so every "$T" in the script names the quoted tree path. The
    // script's set -e ends it with a nonzero status at the first step that fails.
    RunResult r = RunCommand("T=" + Quote(tree) + "\n" + kMakeTree);
    EXPECT_EQ(r.status, 0) << r.err;
    return tree;
  }
  TempDir tmp_;
};

// Every case packs into the same out.img and splits it. It then checks the facts against the
// pieces, and for most tags unpacks the archive and compares it with the tree.
TEST_F(PackerTest, FactsDescribeThePiecesItAppends) {
  const std::string tree = MakeTree("dist");
  const unsigned long long treeBytes = TreeBytes(tree);
  // A tree's archive also carries the packer's list of its digests.
  const unsigned long long listed = treeBytes + ExpectedDigestList(tree).size();
  // Ready archives in other tar dialects than the packer's own.
  ASSERT_EQ(RunCommand("tar -C dist --format=pax -cf - . | bzip2 -9c > pax.tar.bz2 && "
                       "tar -C dist --format=ustar -cf - . | zstd -q -3 -c > ustar.tar.zst && "
                       "tar -C dist -cf - . | bzip2 -c > raw.rzt",
                       tmp_.path())
                .status,
            0);
  struct Case {
    std::string args, tag, helper;  // helper: the file expected in the image ("" none)
    // The facts' unpackedSize the case expects; 0 stands for the archive piece's own size.
    unsigned long long unpacked;
  } cases[] = {
      {"--tree dist", "bz2", kBunzip, listed},
      {"--tree dist --tag zst", "zst", kUnzstd, listed},
      {"--tree dist --tag tgz", "tgz", "", listed},
      {"--tree dist --tag tz", "tz", "", listed},
      {"--tree dist --helper bzip2", "bz2", "/usr/bin/bzip2", listed},
      {"--tree dist --tag zst --helper /usr/bin/zstd", "zst", "/usr/bin/zstd", listed},
      {"--archive pax.tar.bz2", "bz2", kBunzip, treeBytes},
      {"--archive ustar.tar.zst --tag zst", "zst", kUnzstd, treeBytes},
      // Only the helper reads an rzt archive: its own size is the lower bound.
      {"--archive raw.rzt --tag rzt --helper bzip2", "rzt", "/usr/bin/bzip2", 0},
  };
  // The built stub must hold exactly one facts block. Its offset and bytes are the reference every
  // packed stub is compared with.
  const std::string stubBytes = ReadFile(kStub);
  const imageutil::Block stubBlock = imageutil::FindBlock(stubBytes);
  ASSERT_EQ(stubBlock.count, 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    RunResult r = Packer("--output out.img " + c.args, tmp_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    imageutil::Pieces p = imageutil::Split(tmp_ / "out.img");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.facts.version, servinst::kFactsVersion);
    EXPECT_EQ(imageutil::Tag(p.facts), c.tag);
    // The stub is the built one with only its block changed, at the same place.
    ASSERT_EQ(p.stub.size(), stubBytes.size());
    EXPECT_EQ(p.factsAt, stubBlock.at);
    // Putting the built stub's facts bytes back into a copy lets one comparison cover every byte
    // outside the block.
    std::string stub = p.stub;
    stub.replace(p.factsAt, servinst::kFactsSize,
                 stubBytes.substr(stubBlock.at, servinst::kFactsSize));
    EXPECT_TRUE(stub == stubBytes) << "bytes outside the facts block changed";
    // padding and reserved must be all zero in every image, whatever the tag or helper.
    for (uint8_t b : p.facts.padding) ASSERT_EQ(b, 0);
    for (uint8_t b : p.facts.reserved) ASSERT_EQ(b, 0);
    // No second stage is named: the stub starts Bin/setup.
    EXPECT_EQ(std::string(p.facts.secondStage, sizeof p.facts.secondStage),
              std::string(sizeof p.facts.secondStage, '\0'));
    // The helper is the helper file, byte for byte, with its digest.
    EXPECT_TRUE(p.helper == (c.helper.empty() ? "" : ReadFile(c.helper)));
    // With no helper, the recorded helper digest must be all zeros. Otherwise it must equal
    // sha256sum of the helper piece.
    EXPECT_EQ(imageutil::Hex(p.facts.helperSha256),
              c.helper.empty() ? std::string(64, '0') : imageutil::Sha256Sum(p.helper, tmp_));
    // The archive digest is checked against sha256sum, an implementation independent of the
    // packer's own hashing.
    EXPECT_EQ(imageutil::Hex(p.facts.archiveSha256), imageutil::Sha256Sum(p.archive, tmp_));
    // For example, the rzt case gives 0, so the recorded size must equal p.archive.size().
    EXPECT_EQ(p.facts.unpackedSize, c.unpacked ? c.unpacked : p.archive.size());
    // rzt images are not unpacked here. Their size check above is the only content check they get.
    if (c.tag == "rzt") continue;
    // The archive unpacks to the tree (the helper, when there is one, does it),
    // with the digest list beside it when the packer read the tree itself.
    ASSERT_TRUE(WriteFile(tmp_ / "piece", p.archive));
    ASSERT_TRUE(WriteFile(tmp_ / "helper", p.helper, 0755));
    // The tgz and tz cases carry no helper, and stock gzip undoes both here.
    std::string undo = c.helper.empty() ? "gzip -dc" : "./helper -dc";
    // A prefix test: only the --tree cases carry the packer's digest list.
    const bool fromTree = c.args.compare(0, 6, "--tree") == 0;
    // The digest list is removed before diff -r, which would otherwise report it as an extra file.
    // --no-dereference compares the symlink as a link. diff does not compare modes, so stat checks
    // that 750 and 600 survived the round trip.
    r = RunCommand("rm -rf back && mkdir back && " + undo + " < piece | tar -C back -xf - && " +
                       (fromTree ? "rm back/.vireo-dist-digests && " : "") +
                       "diff -r --no-dereference dist back && "
                       "[ \"$(stat -c %a back/Bin/setup back/Lib/numbers.txt)\" = \"750\n600\" ]",
                   tmp_.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

// Two copies of one tree with different names, creation orders and times must give identical
// images for each tag once SOURCE_DATE_EPOCH is set. A different epoch must change the bytes.
TEST_F(PackerTest, SameTreeGivesTheSameBytes) {
  // Two copies under other names, made in the opposite order, every file with
  // its own random modification time.
  const std::string first = MakeTree("first");
  // cp runs once per file, and --preserve=links only joins links within one run, so ln -f remakes
  // the hard link. cp -P copies the symlink as a link. touch -h sets the link's own time, and shuf
  // draws a separate epoch for each entry.
  ASSERT_EQ(
      RunCommand("mkdir 'second copy' && cd first && find . -mindepth 1 -type d | sort -r | "
                 "while read -r d; do mkdir -p \"../second copy/$d\"; done && "
                 "find . ! -type d | sort -r | while read -r f; do "
                 "cp -P --preserve=mode,links \"$f\" \"../second copy/$f\"; done && "
                 "cd .. && ln -f 'second copy/Lib/noise.bin' 'second copy/Lib/noise-again.bin' && "
                 "for t in first 'second copy'; do find \"$t\" -mindepth 1 | while read -r f; do "
                 "touch -h -d @$(shuf -i 1600000000-1700000000 -n 1) \"$f\"; done; done",
                 tmp_.path())
          .status,
      0);
  for (const std::string tag : {"bz2", "zst", "tgz"}) {
    SCOPED_TRACE(tag);
    // 1500000000 seconds is 2017-07-14 02:40:00 UTC, the time the listing below expects on every
    // entry.
    const std::string env = "SOURCE_DATE_EPOCH=1500000000";
    ASSERT_EQ(Packer("--output a.img --tag " + tag + " --tree first", tmp_.path(), env).status, 0);
    ASSERT_EQ(
        Packer("--output b.img --tag " + tag + " --tree 'second copy'", tmp_.path(), env).status,
        0);
    EXPECT_EQ(RunCommand("cmp a.img b.img", tmp_.path()).status, 0) << "the two packs differ";
    // Another clamp time gives other bytes: the times are really in the archive.
    ASSERT_EQ(Packer("--output c.img --tag " + tag + " --tree first", tmp_.path(),
                     "SOURCE_DATE_EPOCH=1400000000")
                  .status,
              0);
    // cmp -s is silent, and a nonzero status means the files differ, which is what a different
    // clamp must produce.
    EXPECT_NE(RunCommand("cmp -s a.img c.img", tmp_.path()).status, 0);
  }
  // Entries: sorted, root-owned by number, clamped in time, modes kept.
  imageutil::Pieces p = imageutil::Split(tmp_ / "a.img");
  ASSERT_TRUE(WriteFile(tmp_ / "a.tgz", p.archive));
  RunResult list = RunCommand("TZ=UTC tar --numeric-owner --full-time -tvzf a.tgz", tmp_.path());
  ASSERT_EQ(list.status, 0);
  // Each listing line carries " 0/0 ", so every entry is stored with owner and group 0 by number.
  EXPECT_EQ(Count(list.out, " 0/0 "), Count(list.out, "\n")) << list.out;
  // Every random time lies between 1600000000 and 1700000000, later than the 1500000000 clamp, so
  // each one is lowered to the clamp.
  EXPECT_EQ(Count(list.out, " 2017-07-14 02:40:00 "), Count(list.out, "\n")) << list.out;
  // Bin/setup keeps mode 750, shown as -rwxr-x---.
  EXPECT_NE(list.out.find("-rwxr-x--- 0/0 "), std::string::npos) << list.out;
  // The list of the tree's digests follows the tree at the top.
  RunResult last = RunCommand("tar -tzf a.tgz | tail -n 1", tmp_.path());
  EXPECT_EQ(last.out, "./.vireo-dist-digests\n");
  EXPECT_NE(list.out.find("-rw-r--r-- 0/0 "), std::string::npos) << list.out;
  RunResult shipped = RunCommand("tar -xOzf a.tgz ./.vireo-dist-digests", tmp_.path());
  ASSERT_EQ(shipped.status, 0) << shipped.err;
  // The shipped list must equal one computed independently from the first tree with find, stat and
  // sha256sum.
  EXPECT_EQ(shipped.out, ExpectedDigestList(first));
  // Seven lines: the header, plus setup, noise.bin, noise-again.bin, numbers.txt, empty.txt and
  // "file with spaces.txt".
  EXPECT_EQ(Count(shipped.out, "\n"), 7u) << "six regular files, the link left out";
  // Siblings in name order, each folder's content right after it.
  RunResult names = RunCommand("tar -tzf a.tgz | grep '^./Lib/'", tmp_.path());
  // A folder's own entry comes before its content. "empty/" comes before "empty.txt" because the
  // shorter name is a prefix of the longer one.
  EXPECT_EQ(names.out,
            "./Lib/\n./Lib/empty/\n./Lib/empty.txt\n./Lib/noise-again.bin\n./Lib/noise.bin\n"
            "./Lib/numbers.txt\n");
}

// Without a clamp, the tree's own times are packed: numbers.txt, set to 1234567890, comes back
// with exactly that time.
TEST_F(PackerTest, WithoutSourceDateEpochTheTreeTimesStay) {
  const std::string tree = MakeTree("dist");
  // Both roots are given the same time. Because the images then match although one tree is called
  // dist and the other "other", the root folder's name does not reach the image.
  ASSERT_EQ(RunCommand("touch -d @1234567890 dist/Lib/numbers.txt && cp -a dist other && "
                       "touch -d @1300000000 dist other",
                       tmp_.path())
                .status,
            0);
  // env -u removes SOURCE_DATE_EPOCH for the packer even if the environment running the tests sets
  // it.
  ASSERT_EQ(Packer("--output a.img --tag tgz --tree dist", tmp_.path(), "env -u SOURCE_DATE_EPOCH")
                .status,
            0);
  ASSERT_EQ(Packer("--output b.img --tag tgz --tree other", tmp_.path(), "env -u SOURCE_DATE_EPOCH")
                .status,
            0);
  EXPECT_EQ(RunCommand("cmp a.img b.img", tmp_.path()).status, 0);
  imageutil::Pieces p = imageutil::Split(tmp_ / "a.img");
  ASSERT_TRUE(WriteFile(tmp_ / "a.tgz", p.archive));
  RunResult r = RunCommand(
      "mkdir back && tar -C back -xzf a.tgz && stat -c %Y back/Lib/numbers.txt", tmp_.path());
  EXPECT_EQ(r.out, "1234567890\n");
}

// Every bad run must exit nonzero and print nothing on stdout. It must write exactly one line to
// stderr, with the error prefix. It must also leave keep.img as "old", make no x.img, and leave no
// entry whose name holds servinst-mkimage in . or in outdir.
TEST_F(PackerTest, BadInputGetsOneErrorLineAndLeavesNothing) {
  MakeTree("tree");
  // Fixtures for the cases: outdir is a folder, and keep.img is an existing output. noise is
  // random bytes, text.bz2 is bzip2 but not tar, and tree.tar.zst is a zst tar. nostub is an
  // executable without a facts block. twice is the stub with bytes appended that the packer counts
  // as a second block. packed.img is an image whose block is already filled.
  ASSERT_EQ(
      RunCommand(
          "mkdir outdir && echo old > keep.img && head -c 5000 /dev/urandom > noise && "
          "seq 1 1000 | bzip2 -c > text.bz2 && tar -C tree -cf - . | zstd -qc > tree.tar.zst && "
          "cp /bin/true nostub && cp " +
              Quote(kStub) + " twice && printf '" + "\\177SRVINST-FACTS!\\036" + "' >> twice && " +
              Quote(kPacker) + " --output packed.img --tree tree",
          tmp_.path())
          .status,
      0);
  struct Case {
    // env is put before the packer run, for example to break SOURCE_DATE_EPOCH or to empty PATH so
    // that tar cannot be found.
    std::string env, args, message;
  } cases[] = {
      {"", "--output outdir --tree tree", "output is a directory: outdir"},
      {"", "--output nodir/x.img --tree tree", "output directory not found: nodir"},
      {"", "--output keep.img --tree missing", "tree not found: missing"},
      {"", "--output keep.img --tree tree --archive noise", "give either --tree or --archive"},
      {"", "--output keep.img", "--tree DIR or --archive FILE is required"},
      {"", "--tree tree", "--output IMAGE is required"},
      {"", "--output keep.img --tree tree --tag zstd", "unknown archive type tag: zstd"},
      {"", "--output keep.img --tree tree --tag rzt --helper bzip2", "needs a ready archive"},
      {"", "--output keep.img --tree tree --tag zst --helper none", "tag zst needs a helper"},
      {"", "--output keep.img --tree tree --tag zst --helper bzip2",
       "helper failed a -dc round trip"},
      {"", "--output keep.img --tree tree --helper no-such-helper", "helper not found"},
      {"", "--output keep.img --tree tree --helper noise", "helper is not an executable file"},
      {"", "--output keep.img --tree tree --stub missing", "stub not found"},
      {"", "--output keep.img --tree tree --stub nostub", "no facts block in the stub"},
      {"", "--output keep.img --tree tree --stub twice", "occurs 2 times"},
      {"", "--output keep.img --tree tree --stub packed.img", "already filled"},
      {"", "--output keep.img --archive noise",
       "the archive is not a tar archive compressed for tag bz2"},
      {"", "--output keep.img --archive text.bz2",
       "the archive is not a tar archive compressed for tag bz2"},
      {"", "--output keep.img --archive tree.tar.zst --tag tgz",
       "the archive is not a tar archive compressed for tag tgz"},
      {"", "--output keep.img --archive missing.bz2", "archive not found or not readable"},
      {"", "--output keep.img --tree tree --level 0",
       "--level for tag bz2 must be a number from 1 to 9: 0"},
      {"", "--output keep.img --tree tree --level 10", "from 1 to 9: 10"},
      {"", "--output keep.img --tree tree --tag zst --level 20",
       "--level for tag zst must be a number from 1 to 19: 20"},
      {"", "--output keep.img --tree tree --tag zst --level 3x", "from 1 to 19: 3x"},
      {"", "--output keep.img --tree tree --tag zst --level -3", "from 1 to 19: -3"},
      {"", "--output keep.img --tree tree --tag zst --level 0003", "from 1 to 19: 0003"},
      {"", "--output keep.img --tree tree --tag tgz --level 3",
       "tag tgz has no compression levels"},
      {"", "--output keep.img --archive text.bz2 --level 3", "--level applies to a --tree"},
      {"", "--output keep.img --tree tree --with-reference-setup",
       "the tree has its own Bin/setup, which --with-reference-setup would replace: "
       "tree/Bin/setup"},
      {"", "--output keep.img --archive text.bz2 --with-reference-setup", "adds to a --tree only"},
      {"", "--output keep.img --tree tree --with-reference-setup --no-setup",
       "either --with-reference-setup or --no-setup"},
      {"", "--output keep.img --tree tree --no-setup --no-setup", "option --no-setup given twice"},
      {"", "--verify packed.img --allow-setid", "--verify takes no other option"},
      {"", "--output keep.img --tree tree --bogus", "unknown argument: --bogus"},
      {"", "--output keep.img --tree", "option --tree needs a value"},
      {"", "--output keep.img --output other.img --tree tree", "option --output given twice"},
      {"", "--verify packed.img --output keep.img", "--verify takes no other option"},
      {"SOURCE_DATE_EPOCH=yesterday", "--output keep.img --tree tree",
       "SOURCE_DATE_EPOCH is not a number of seconds: yesterday"},
      {"PATH=/nonexistent", "--output keep.img --tree tree --helper /usr/bin/bzip2",
       "could not archive tree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    RunResult r = Packer(c.args, tmp_.path(), c.env);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("servinst-mkimage: error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Most cases name keep.img as the output, so its unchanged content shows that a failed run
    // never replaces an existing file.
    EXPECT_EQ(ReadFile(tmp_ / "keep.img"), "old\n");
    EXPECT_FALSE(Exists(tmp_ / "x.img"));
    // grep -c prints 0 but exits 1 when nothing matches, and "|| true" hides that exit. The check
    // is on the count, which must be zero.
    EXPECT_EQ(RunCommand("ls -A . outdir | grep -c servinst-mkimage || true", tmp_.path()).out,
              "0\n");
  }
}

// A good image is copied and damaged one way per case, then checked. Verify must exit 0 when the
// image is intact, 1 when a piece differs, and 2 when there is no image.
TEST_F(PackerTest, VerifyNamesTheDamagedPiece) {
  MakeTree("tree");
  ASSERT_EQ(Packer("--output good.img --tree tree", tmp_.path()).status, 0);
  imageutil::Pieces p = imageutil::Split(tmp_ / "good.img");
  ASSERT_TRUE(p.ok);
  // The pieces lie as stub, helper, archive, so the helper starts at the stub's size and end
  // equals the image's size.
  const size_t helperAt = p.stub.size(), archiveAt = helperAt + p.helper.size();
  const size_t end = archiveAt + p.archive.size();
  // dd writes byte 0xFF in place at the offset. cmp -s exits 1 only when the files differ, so the
  // case's setup fails if that byte was already 0xFF and nothing changed.
  auto flip = [](size_t at) {
    return "printf '\\377' | dd of=img bs=1 seek=" + std::to_string(at) +
           " conv=notrunc 2>/dev/null && cmp -s img good.img; [ $? = 1 ]";
  };
  struct Case {
    std::string name, damage;
    int status;
    std::string message;
  } cases[] = {
      {"intact", "true", 0, ""},
      {"helper's first byte", flip(helperAt), 1, "img is damaged: the helper differs"},
      {"helper's last byte", flip(archiveAt - 1), 1, "img is damaged: the helper differs"},
      {"archive's first byte", flip(archiveAt), 1, "img is damaged: the archive differs"},
      {"archive's last byte", flip(end - 1), 1, "img is damaged: the archive differs"},
      {"recorded archive digest", flip(p.factsAt + 88 + 5), 1, "the archive differs"},
      {"one byte short", "truncate -s " + std::to_string(end - 1) + " img", 1,
       "the helper and the archive differ"},
      {"stub alone", "cp " + Quote(kStub) + " img", 2, "holds no filled facts block"},
      {"no image at all", "cp /bin/true img", 2, "holds no filled facts block"},
      {"missing", "rm img", 2, "image not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of good.img, so damage never carries over from the case
    // before.
    ASSERT_EQ(RunCommand("cp good.img img && " + c.damage, tmp_.path()).status, 0);
    RunResult r = Packer("--verify img", tmp_.path());
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
      // An intact image reports two ": ok" lines.
      EXPECT_EQ(Count(r.out, ": ok\n"), 2u) << r.out;
      // good.img was packed without --tag, so verify must report the default tag bz2.
      EXPECT_NE(r.out.find("tag bz2"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
  }
}

// PATH holds only symlinks to tar, bzip2, zstd and gzip. The test first checks that no compiler or
// linker is reachable, then packs and verifies with that PATH, and runs the image's -v.
TEST_F(PackerTest, PacksWithOnlyTarAndCompressorsOnPath) {
  MakeTree("tree");
  ASSERT_EQ(
      RunCommand("mkdir bin && for p in tar bzip2 zstd gzip; do ln -s \"$(command -v $p)\" bin/; "
                 "done",
                 tmp_.path())
          .status,
      0);
  const std::string env = "PATH=" + Quote(tmp_ / "bin");
  // /bin/sh is named by its full path because the trimmed PATH holds no shell.
  EXPECT_EQ(RunCommand(env + " /bin/sh -c 'for p in cc c++ gcc g++ clang ld; do "
                             "command -v $p && exit 1; done; exit 0'")
                .status,
            0)
      << "a compiler is on the trimmed PATH";
  for (const std::string tag : {"bz2", "zst"}) {
    RunResult r =
        Packer("--output " + tag + ".img --tag " + tag + " --tree tree", tmp_.path(), env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Packer("--verify " + tag + ".img", tmp_.path(), env).status, 0);
    // The image runs with the normal PATH; only packing is restricted.
    RunResult v = RunCommand("./" + tag + ".img -v", tmp_.path());
    EXPECT_EQ(v.out, "\nVireo Server 9.04 (9.0.4.958) Installer\n") << tag;
  }
}

TEST_F(PackerTest, WrapperRunsTheBuildDirectorysPacker) {
  MakeTree("tree");
  // The wrapper is pointed at the build tree by SERVINST_BUILD_DIR. The built packer then verifies
  // what the wrapper made, so the image has to be a well-formed one.
  RunResult r = RunCommand("SERVINST_BUILD_DIR=" + Quote(SERVINST_BINARY_DIR) + " " +
                               Quote(std::string(SERVINST_SOURCE_DIR) + "/packaging/mkimage") +
                               " --output w.img --tree tree --tag zst && " + Quote(kPacker) +
                               " --verify w.img",
                           tmp_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("servinst-mkimage: built w.img"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tag zst"), std::string::npos) << r.out;
}

// The fake bzip2 writes its PID and then execs sleep, so that PID is the sleeping process. The
// shell polls for the file up to 200 times 0.05 s, which is 10 s. It then counts servinst-mkimage
// entries, signals the packer, waits for it and kills the sleeper.
TEST_F(PackerTest, InterruptedPackLeavesNothing) {
  MakeTree("tree");
  // A compressor that stalls, so that the packer is caught in the middle.
  ASSERT_EQ(RunCommand("mkdir bin && printf '#!/bin/sh\\necho $$ > stalled.pid\\nexec sleep 30\\n' "
                       "> bin/bzip2 && chmod +x bin/bzip2 && echo old > out.img",
                       tmp_.path())
                .status,
            0);
  for (const char* sig : {"INT", "TERM", "HUP"}) {
    SCOPED_TRACE(sig);
    RunResult r = RunCommand("rm -f stalled.pid; PATH=\"$PWD/bin:$PATH\" " + Quote(kPacker) +
                                 " --output out.img --tree tree & pid=$!; "
                                 "for i in $(seq 200); do [ -s stalled.pid ] && break; "
                                 "sleep 0.05; done; ls -A | grep -c servinst-mkimage; "
                                 "kill -" +
                                 sig + " $pid; wait $pid; echo status $?; kill $(cat stalled.pid)",
                             tmp_.path());
    // The first output line is the count taken while the packer stalls: exactly one
    // servinst-mkimage entry, while out.img is still the old file.
    EXPECT_EQ(r.out.substr(0, 2), "1\n") << "no partial image seen while packing: " << r.out;
    EXPECT_NE(r.out.find("status 1"), std::string::npos) << r.out;  // 128 + signal
    // After the signal, the entry must be gone and out.img must still hold "old".
    EXPECT_EQ(RunCommand("ls -A | grep -c servinst-mkimage || true", tmp_.path()).out, "0\n");
    EXPECT_EQ(ReadFile(tmp_ / "out.img"), "old\n");
  }
}

TEST_F(PackerTest, RefusesTreesThatLetOthersInUnlessAsked) {
  // Each case changes a fresh tree; the option that lets it through; the
  // refusal, which names the path; the mode the entry keeps when packed.
  struct Case {
    // entry is the archive path whose mode is checked, and mode is its expected listing; an empty
    // entry skips that check.
    std::string name, change, option, message, entry, mode;
  } cases[] = {
      {"no setup", "rm t/Bin/setup", "--no-setup",
       "the tree has no second stage: t/Bin/setup is missing", "", ""},
      {"setup a folder", "rm t/Bin/setup && mkdir t/Bin/setup", "--no-setup",
       "Bin/setup is a folder: t/Bin/setup", "", ""},
      {"setup not executable", "chmod 644 t/Bin/setup", "--no-setup",
       "Bin/setup is not executable: t/Bin/setup", "./Bin/setup", "-rw-r--r--"},
      {"setup a link", "rm t/Bin/setup && ln -s /bin/sh t/Bin/setup", "--no-setup",
       "Bin/setup is not a regular file: t/Bin/setup", "", ""},
      {"world-writable folder", "mkdir -m 777 t/Logs", "--allow-world-writable",
       "world-writable folder without the sticky bit: t/Logs (give --allow-world-writable",
       "./Logs/", "drwxrwxrwx"},
      {"two world-writable folders", "mkdir -m 777 t/Logs t/Logs/more", "--allow-world-writable",
       "world-writable folder without the sticky bit: t/Logs and 1 more", "", ""},
      {"world-writable root", "chmod 777 t", "--allow-world-writable",
       "world-writable folder without the sticky bit: t ", "./", "drwxrwxrwx"},
      {"world-writable file", "chmod 666 t/Lib/numbers.txt", "--allow-world-writable",
       "world-writable file: t/Lib/numbers.txt", "./Lib/numbers.txt", "-rw-rw-rw-"},
      {"set-user-ID file", "chmod 4755 t/Lib/empty.txt", "--allow-setid",
       "set-user-ID or set-group-ID file: t/Lib/empty.txt (give --allow-setid", "./Lib/empty.txt",
       "-rwsr-xr-x"},
      {"set-group-ID setup", "chmod 2755 t/Bin/setup", "--allow-setid",
       "set-user-ID or set-group-ID file: t/Bin/setup", "./Bin/setup", "-rwxr-sr-x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case changes a fresh tree, so earlier changes never mix in.
    ASSERT_EQ(RunCommand("rm -rf t out.img", tmp_.path()).status, 0);
    MakeTree("t");
    ASSERT_EQ(RunCommand(c.change, tmp_.path()).status, 0);
    RunResult r = Packer("--output out.img --tree t", tmp_.path());
    // Refusals of the tree's content exit 2, not 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("servinst-mkimage: error: ", 0), 0u) << r.err;
    EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(tmp_ / "out.img"));
    // Asked for, it is packed as it is, with a warning that names it.
    r = Packer("--output out.img --tree t " + c.option, tmp_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("servinst-mkimage: warning: ", 0), 0u) << r.err;
    // The path is taken from the message. Skipping ": " before "t" gives, for example, "t/Logs
    // (give ...", and cutting at the first space leaves "t/Logs". The root case "t " leaves "t".
    // The warning must name that path.
    const std::string path = c.message.substr(c.message.find(": t") + 2);
    EXPECT_NE(r.err.find(path.substr(0, path.find(' '))), std::string::npos) << r.err;
    if (c.entry.empty()) continue;
    imageutil::Pieces p = imageutil::Split(tmp_ / "out.img");
    ASSERT_TRUE(p.ok);
    ASSERT_TRUE(WriteFile(tmp_ / "piece", p.archive));
    // No tag is given, so the archive is bzip2. In tar -tv output the sixth field is the name, and
    // awk prints the mode column of the matching entry.
    RunResult list = RunCommand(
        "bzip2 -dc piece | tar -tvf - | awk '$6 == \"" + c.entry + "\" {print $1}'", tmp_.path());
    EXPECT_EQ(list.out, c.mode + "\n");
  }
}

// Each dialect must refuse the sticky-less 777 folder first. With only that allowed, it must
// refuse the set-user-ID file. With both options, it must pack and warn twice.
TEST_F(PackerTest, RefusesArchivesThatLetOthersInUnlessAsked) {
  // Names over 100 bytes, which each tar dialect stores in its own way.
  const std::string deep = "./" + std::string(60, 'd') + "/" + std::string(60, 'e');
  MakeTree("a");
  ASSERT_EQ(RunCommand("mkdir -p " + Quote("a/" + deep) + " && chmod 777 " + Quote("a/" + deep) +
                           " && cp /bin/true " + Quote("a/" + deep + "/" + std::string(30, 'f')) +
                           " && chmod 4755 " + Quote("a/" + deep + "/" + std::string(30, 'f')),
                       tmp_.path())
                .status,
            0);
  for (const std::string format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    ASSERT_EQ(RunCommand("rm -f out.img && tar -C a --format=" + format +
                             " -cf - . | bzip2 -c > a.tar.bz2",
                         tmp_.path())
                  .status,
              0);
    RunResult r = Packer("--output out.img --archive a.tar.bz2", tmp_.path());
    EXPECT_EQ(r.status, 2);
    // The whole stderr must be this one line; the folder's name carries a trailing slash.
    EXPECT_EQ(r.err,
              "servinst-mkimage: error: world-writable folder without the sticky bit: " + deep +
                  "/ in the archive (give --allow-world-writable to pack it anyway)\n");
    r = Packer("--output out.img --archive a.tar.bz2 --allow-world-writable", tmp_.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("error: set-user-ID or set-group-ID file: " + deep + "/" +
                         std::string(30, 'f') + " in the archive (give --allow-setid"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(Exists(tmp_ / "out.img"));
    r = Packer("--output out.img --archive a.tar.bz2 --allow-world-writable --allow-setid",
               tmp_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(r.err, "servinst-mkimage: warning: packing "), 2u) << r.err;
  }
}

// None of these changes may cause a refusal or a warning, so stderr must be empty.
TEST_F(PackerTest, SafeTreesPackWithoutAWord) {
  // A sticky world-writable folder, a second stage in script form, and a
  // set-id bit on a folder (group inheritance, nothing runs with it).
  const char* changes[] = {
      "mkdir -m 1777 t/Logs",
      "rm t/Bin/setup && printf 'echo two\\n' > t/Bin/setup.sh",
      "rm t/Bin/setup && printf 'print(2)\\n' > t/Bin/setup.py",
      "mkdir t/Shared && chmod 2775 t/Shared",
  };
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    ASSERT_EQ(RunCommand("rm -rf t", tmp_.path()).status, 0);
    MakeTree("t");
    ASSERT_EQ(RunCommand(change, tmp_.path()).status, 0);
    RunResult r = Packer("--output out.img --tree t --tag tgz", tmp_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(PackerTest, SetupNamesTheSecondStageAndRefusesBadNames) {
  // A tree whose second stage is Install/run-me and which has no Bin/setup.
  const std::string tree = MakeTree("t");
  // t.tar.bz2 holds the whole tree, lib.tar.bz2 only ./Lib, which lacks the second stage. t.orig
  // keeps a pristine copy that each refusal case restores.
  ASSERT_EQ(RunCommand("rm t/Bin/setup && mkdir t/Install && printf '#!/bin/sh\\n' > "
                       "t/Install/run-me && chmod 755 t/Install/run-me && "
                       "tar -C t -cf - . | bzip2 -c > t.tar.bz2 && "
                       "tar -C t -cf - ./Lib | bzip2 -c > lib.tar.bz2 && cp -a t t.orig",
                       tmp_.path())
                .status,
            0);
  for (const std::string source : {"--tree t", "--archive t.tar.bz2"}) {
    SCOPED_TRACE(source);
    RunResult r = Packer("--output named.img --setup Install/run-me " + source, tmp_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\n  setup    Install/run-me\n"), std::string::npos) << r.out;
    imageutil::Pieces p = imageutil::Split(tmp_ / "named.img");
    ASSERT_TRUE(p.ok);
    // The name is padded with NULs to the field's full size, so the comparison also checks that
    // nothing stray follows it.
    std::string recorded = "Install/run-me";
    recorded.resize(sizeof p.facts.secondStage, '\0');
    EXPECT_EQ(std::string(p.facts.secondStage, sizeof p.facts.secondStage), recorded);
    for (uint8_t b : p.facts.reserved) ASSERT_EQ(b, 0);
    r = Packer("--verify named.img", tmp_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n  setup    Install/run-me\n"), std::string::npos) << r.out;
  }

  // Naming the default records nothing: the image is the default's.
  MakeTree("d");
  // Both images are packed with the same clamp, so the only possible difference is the named
  // default.
  for (const std::string extra : {"", "--setup Bin/setup"}) {
    RunResult r = Packer("--output " + std::string(extra.empty() ? "plain" : "named") +
                             "-default.img --tree d " + extra,
                         tmp_.path(), "SOURCE_DATE_EPOCH=1500000000");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(RunCommand("cmp plain-default.img named-default.img", tmp_.path()).status, 0);

  // Each refusal names the second stage, and no image is left.
  struct Case {
    std::string change, args, message;
  } cases[] = {
      {"", "--tree t --setup ../run-me",
       "--setup ../run-me: the second stage's name \"../run-me\""
       " has an empty, \".\" or \"..\" component"},
      {"", "--tree t --setup Install/../Install/run-me",
       "--setup Install/../Install/run-me: the second stage's name"},
      {"", "--tree t --setup /Install/run-me", "\"/Install/run-me\" is not relative to the tree"},
      {"", "--tree t --setup Install/", "\"Install/\" has an empty"},
      {"", "--tree t --setup " + std::string(64, 'x'), "is longer than 63 bytes"},
      {"", "--tree t --setup Install/missing",
       "--setup Install/missing: the tree has no second stage: t/Install/missing is missing"},
      {"", "--tree t --setup Install", "--setup Install: Install is a folder: t/Install"},
      {"chmod 644 t/Install/run-me", "--tree t --setup Install/run-me",
       "--setup Install/run-me: Install/run-me is not executable: t/Install/run-me"},
      {"mv t/Install t/Real && ln -s Real t/Install", "--tree t --setup Install/run-me",
       "--setup Install/run-me: Install/run-me lies behind t/Install, which is not a folder"},
      {"", "--archive lib.tar.bz2 --setup Install/run-me",
       "--setup Install/run-me: the archive holds no executable Install/run-me nor a script "
       "form of it"},
      {"", "--tree t --setup Install/run-me --no-setup", "give either --setup or --no-setup"},
      {"", "--tree t --setup Install/run-me --with-reference-setup",
       "give either --setup or --with-reference-setup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Restored every time, because some cases chmod or move files inside t.
    ASSERT_EQ(RunCommand("rm -rf t && cp -a t.orig t", tmp_.path()).status, 0);
    if (!c.change.empty()) {
      ASSERT_EQ(RunCommand(c.change, tmp_.path()).status, 0);
    }
    RunResult r = Packer("--output bad.img " + c.args, tmp_.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(tmp_ / "bad.img"));
  }

  // A stub that does not read the name would start Bin/setup whatever the
  // image says: the packer refuses to pack it with --setup.
  std::string old = ReadFile(kStub);
  const imageutil::Block b = imageutil::FindBlock(old);
  ASSERT_EQ(b.count, 1u);
  EXPECT_STREQ(b.facts.secondStage, "Bin/setup");
  // The built stub's block names Bin/setup. Zeroing that field gives a stub the packer treats as
  // one that does not read the name.
  std::memset(&old[b.at + offsetof(servinst::ImageFacts, secondStage)], 0,
              sizeof b.facts.secondStage);
  ASSERT_TRUE(WriteFile(tmp_ / "old-stub", old, 0755));
  RunResult r =
      Packer("--output old.img --stub old-stub --tree t --setup Install/run-me", tmp_.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("the stub does not read the second stage's name"), std::string::npos)
      << r.err;
  EXPECT_FALSE(Exists(tmp_ / "old.img"));
  // The same stub still packs a tree when no --setup is given.
  r = Packer("--output old.img --stub old-stub --tree d", tmp_.path());
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(PackerTest, TheSamplePacksToTheImageTheBuildMade) {
  // The checks let the sample distribution through unchanged: packed again
  // from the build's tree, it gives the build's image byte for byte.
  const std::string tree = std::string(SERVINST_BINARY_DIR) + "/image-tree";
  // With SOURCE_DATE_EPOCH removed, the tree's own times are packed, and the image must still
  // equal the build's image byte for byte.
  RunResult r =
      Packer("--output again.img --tree " + Quote(tree), tmp_.path(), "env -u SOURCE_DATE_EPOCH");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      RunCommand("cmp again.img " + Quote(std::string(SERVINST_BINARY_DIR)) + "/vireo-install.bin",
                 tmp_.path())
          .status,
      0);
}

TEST_F(PackerTest, LevelsAreRecordedAndTheImagesUnpack) {
  MakeTree("dist");
  struct Case {
    std::string args;
    unsigned level;
    std::string defaultImage;  // the image at the tag's highest level ("" none)
  } cases[] = {
      {"--tag bz2", 9, ""},
      {"--tag bz2 --level 1", 1, "bz2.img"},
      {"--tag zst", 19, ""},
      {"--tag zst --level 3", 3, "zst.img"},
      {"--tag zst --level 19", 19, "zst.img"},
      {"--tag tgz", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Cases without a default image are named after their tag, "--tag bz2" giving bz2.img. They
    // come before the level cases, which write level.img and compare it with those files.
    const std::string name = c.defaultImage.empty() ? c.args.substr(6) + ".img" : "level.img";
    RunResult r = Packer("--output " + name + " --tree dist " + c.args, tmp_.path(),
                         "SOURCE_DATE_EPOCH=1500000000");
    ASSERT_EQ(r.status, 0) << r.err;
    imageutil::Pieces p = imageutil::Split(tmp_ / name);
    ASSERT_TRUE(p.ok);
    // The default is 9 for bz2 and 19 for zst, and tgz records 0 because it has no levels.
    EXPECT_EQ(p.facts.level, c.level);
    EXPECT_EQ(r.out.find(", level "),
              c.level ? r.out.find("tag " + imageutil::Tag(p.facts) + ", level " +
                                   std::to_string(c.level) + "\n") +
                            7
                      : std::string::npos)
        << r.out;
    // The stub shows the level; a level other than the highest gives other bytes.
    RunResult info = RunCommand("./" + name + " --info", tmp_.path());
    EXPECT_EQ(info.out.find("level: "),
              c.level ? info.out.find("\nlevel: " + std::to_string(c.level) + "\n") + 1
                      : std::string::npos)
        << info.out;
    if (!c.defaultImage.empty()) {
      // Only level 19, the highest, may equal the default image. bz2 at level 1 and zst at level 3
      // must differ from it.
      EXPECT_EQ(RunCommand("cmp -s level.img " + c.defaultImage, tmp_.path()).status == 0,
                c.level == 19)
          << "level " << c.level << " against the default";
    }
    // The ";" lets diff run whatever the image's status. diff -r prints a "diff" header for each
    // file that differs, which the check looks for.
    RunResult run = RunCommand("rm -rf run && mkdir run && cd run && ../" + name +
                                   " -s; diff -r --no-dereference ../dist cvsetup",
                               tmp_.path());
    EXPECT_EQ(run.out.find("diff"), std::string::npos) << run.out << run.err;
  }
}

TEST_F(PackerTest, VersionNamesThePackerAndTheProduct) {
  RunResult r = Packer("--version", tmp_.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "servinst-mkimage 9.0.4\nVireo Server 9.04 (9.0.4.958)\n");
  // It ends the run before anything else is looked at.
  r = Packer("--version --output x.img --tree missing", tmp_.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(Exists(tmp_ / "x.img"));
}

}  // namespace
