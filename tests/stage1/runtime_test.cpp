// The image at run time: its pieces verified before anything of them runs,
// a truthful exit status, one run per directory, the caller's ignored
// signals kept, and the options that look at an image without installing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_util.h"
#include "packaging/image_util.h"
#include "testutil.h"

namespace {

using namespace testutil;

// Runs packed installer images end to end and checks what each run prints, how it exits and what
// it leaves behind. A test builds a small distribution tree, packs it with the packaging script,
// may flip a byte in a piece or rewrite the facts block in a copy, then runs the image in a
// freshly emptied directory. Most tests end by requiring that directory to be empty again, because
// runs must clean up after themselves. All trees, images and run directories live under the
// fixture's temporary folder, and RunDir wipes a directory before each reuse. Tests that mount a
// small tmpfs or bind mount need root and skip otherwise.
const std::string kIntro = "Extracting files for Corvane installation...";
// Expected at the start of --info output and as the whole standard output of --version.
const std::string kBanner = "\nVireo Server 9.04 (9.0.4.958) Installer\n";
// The reason a run ends with when the unpacked tree holds no second stage; a silent run prints it
// on standard error instead.
const std::string kNotFound = "Warning: second stage installer not found!\n";

// A second stage that says it ran and with what.
const std::string kReportingSetup =
    "#!/bin/sh\n"
    "echo \"stage2 ran:$*\"\n";

/// Waits up to ten seconds for `path` to exist.
bool AwaitFile(const std::string& path) {
  // 500 polls of 20 ms give the ten seconds; the final Exists reports the state at the last look,
  // so a file that appears on the last poll still counts.
  for (int i = 0; i < 500 && !Exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return Exists(path);
}

/// Flips every bit of the byte at `offset` of the file at `path`.
bool FlipByte(const std::string& path, size_t offset) {
  // The whole file is read, changed in memory and written back, so this suits test images but not
  // large files.
  std::string bytes = ReadFile(path);
  // An offset past the end returns false without writing, so the caller's EXPECT_TRUE fails
  // instead of the image growing.
  if (offset >= bytes.size()) return false;
  // Complementing the byte always changes it, whatever its value, so a digest over the piece must
  // change.
  bytes[offset] = static_cast<char>(~bytes[offset]);
  // Written back with mode 0755 so the damaged copy can still be executed as an image.
  return WriteFile(path, bytes, 0755);
}

// Shared fixture: builds trees, packs them, makes damaged or re-facted copies and inspects run
// directories. The derived test classes below only add grouping and a helper of their own.
class RuntimeTest : public ::testing::Test {
 protected:
  /// Lays out a distribution tree in <tmp>/<name>; `setupName` empty: none.
  std::string MakeTree(const std::string& name, const std::string& setupName = "setup",
                       const std::string& setup = kReportingSetup) {
    // Calling twice with one name reuses and extends the same tree, since mkdir -p and the writes
    // overwrite in place.
    std::string tree = tmp_ / name;
    EXPECT_EQ(RunCommand("mkdir -p " + Quote(tree + "/Bin") + " " + Quote(tree + "/Lib")).status,
              0);
    // Gives the archive a file besides the second stage; it is the Lib entry that --list is
    // expected to show.
    EXPECT_TRUE(WriteFile(tree + "/Lib/payload.txt", "payload\n"));
    // Leaving Bin empty lets a test pack an image with no second stage, paired with --no-setup.
    if (!setupName.empty()) {
      // Mode 0755 so the second stage is executable as packed, unless a test changes it later.
      EXPECT_TRUE(WriteFile(tree + "/Bin/" + setupName, setup, 0755));
    }
    return tree;
  }

  /// Packs with packaging/mkimage into <tmp>/<name>; fails the test when that fails.
  std::string Pack(const std::string& args, const std::string& name = "image") {
    std::string image = tmp_ / name;
    // The packer script is taken from the source tree and told the build directory through
    // SERVINST_BUILD_DIR; every extra flag is appended after --output.
    RunResult r = RunCommand("SERVINST_BUILD_DIR=" + Quote(SERVINST_BINARY_DIR) + " " +
                             Quote(std::string(SERVINST_SOURCE_DIR) + "/packaging/mkimage") +
                             " --output " + Quote(image) + " " + args);
    // EXPECT rather than ASSERT: a failed pack is reported with its output and the test carries on
    // with whatever path it returned.
    EXPECT_EQ(r.status, 0) << args << "\n" << r.out << r.err;
    return image;
  }

  std::string PackTree(const std::string& tree, const std::string& extra = "",
                       const std::string& name = "image") {
    // The trailing space when `extra` is empty is harmless to the shell.
    return Pack("--tree " + Quote(tree) + " " + extra, name);
  }

  /// A fresh, empty folder to run an image in.
  std::string RunDir(const std::string& name) {
    std::string dir = tmp_ / name;
    // Deleting and recreating means loops that reuse one name, such as "run", start every case
    // empty, which the Listing checks depend on.
    EXPECT_EQ(RunCommand("rm -rf " + Quote(dir) + " && mkdir -p " + Quote(dir)).status, 0);
    return dir;
  }

  /// What is in `dir`, one name per line.
  static std::string Listing(const std::string& dir) { return RunCommand("ls -A", dir).out; }

  /// Listing, once the clean-up that follows a second stage is done
  /// (waiting up to five seconds for `dir` to be empty).
  static std::string SettledListing(const std::string& dir) {
    std::string listing;
    // The assignment inside the condition keeps the last listing; 250 polls of 20 ms make the five
    // seconds, and a non-empty result on timeout shows what was left.
    for (int i = 0; i < 250 && !(listing = Listing(dir)).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return listing;
  }

  /// A copy of `image` at <tmp>/<name> with one byte flipped in its helper
  /// (`inHelper`) or in its archive, `from` bytes into the piece.
  std::string Damaged(const std::string& image, bool inHelper, size_t from,
                      const std::string& name) {
    // The image is laid out as stub, then helper, then archive, and Split hands back those pieces.
    imageutil::Pieces p = imageutil::Split(image);
    EXPECT_TRUE(p.ok);
    std::string copy = tmp_ / name;
    // The copy is made first so the original image stays intact for later cases and the undamaged
    // run.
    EXPECT_TRUE(WriteFile(copy, ReadFile(image), 0755));
    // Example: a 40000-byte stub and a 90000-byte helper put `from` 15 at 40015 in the helper, or
    // at 130015 in the archive.
    size_t offset = p.stub.size() + (inHelper ? 0 : p.helper.size()) + from;
    EXPECT_TRUE(FlipByte(copy, offset));
    return copy;
  }

  /// A copy of `image` at <tmp>/<name> whose facts block `change` edits.
  template <typename Change>
  std::string Refacted(const std::string& image, const std::string& name, Change change) {
    // The whole image is edited in memory, then written as a separate copy.
    std::string bytes = ReadFile(image);
    imageutil::Block b = imageutil::FindBlock(bytes);
    // Exactly one block must be found, so the edit cannot land on a stray match.
    EXPECT_EQ(b.count, 1u);
    change(&b.facts);
    // The edited struct goes back over the same bytes; its size never changes, so every other
    // offset in the image stays valid.
    std::memcpy(&bytes[b.at], &b.facts, sizeof b.facts);
    std::string copy = tmp_ / name;
    EXPECT_TRUE(WriteFile(copy, bytes, 0755));
    return copy;
  }

  // Every path the helpers create is under this folder.
  TempDir tmp_;
};

// Runs the bare stub from the build directory, which has never been packed.
TEST_F(RuntimeTest, UnpackedStubRefusesToRun) {
  std::string dir = RunDir("run");
  // Every option, even -s and --version, gets the same refusal, so the facts check comes before
  // any option handling.
  for (std::string args : {"", " -s", " --version"}) {
    RunResult r = RunCommand(Quote(std::string(SERVINST_BINARY_DIR) + "/stub") + args, dir);
    EXPECT_EQ(r.status, 255) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(r.err,
              "Error: this installer image was never packed: its facts block is empty "
              "(pack the stub with servinst-mkimage)\n")
        << args;
    EXPECT_EQ(Listing(dir), "") << args;
  }
}

// A format number one past the supported one must be refused even by --info, which only reads the
// facts.
TEST_F(RuntimeTest, FactsOfAnotherFormatAreRefused) {
  std::string image = PackTree(MakeTree("dist"));
  std::string patched = Refacted(
      image, "v2", [](servinst::ImageFacts* f) { f->version = servinst::kFactsVersion + 1; });
  std::string dir = RunDir("run");
  RunResult r = RunCommand(Quote(patched) + " --info", dir);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: this installer image has facts of format " +
                       std::to_string(servinst::kFactsVersion + 1) + "; this stub reads format " +
                       std::to_string(servinst::kFactsVersion) + "\n");
  EXPECT_EQ(Listing(dir), "");
}

TEST_F(RuntimeTest, ANamedSecondStageRunsInsteadOfBinSetup) {
  // The tree's Bin/setup is a decoy that must not run; Install/run-me is
  // the second stage the image names.
  const std::string tree = MakeTree("dist", "setup", "#!/bin/sh\necho decoy ran\nexit 9\n");
  // The named second stage lives outside Bin, so only the --setup name can lead the run to it.
  ASSERT_EQ(RunCommand("mkdir -p " + Quote(tree + "/Install")).status, 0);
  ASSERT_TRUE(WriteFile(tree + "/Install/run-me",
                        "#!/bin/sh\necho \"run-me ran in $(basename \"$(pwd)\") as $0:$*\"\n"
                        "exit 3\n",
                        0755));
  // --setup records the path in the facts block; --info below shows it back.
  const std::string image = PackTree(tree, "--setup Install/run-me");
  const std::string start = "Starting the second stage installer Install/run-me\n";
  struct Case {
    std::string args, out;
  } cases[] = {
      // The run says which second stage it starts, after the dots.
      {" a b", start + "run-me ran in cvsetup as ./Install/run-me:a b\n"},
      // A silent run prints nothing of its own.
      {" -s", "run-me ran in cvsetup as ./Install/run-me:-s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string dir = RunDir("run");
    RunResult r = RunCommand(Quote(image) + c.args, dir);
    // Exit status 3 from run-me passes through as the image's own status.
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    ASSERT_GE(r.out.size(), c.out.size()) << r.out;
    // Only the tail is compared, because the intro line and progress dots come before it.
    EXPECT_EQ(r.out.substr(r.out.size() - c.out.size()), c.out) << r.out;
    EXPECT_EQ(r.out.find("decoy"), std::string::npos) << r.out;
    // The Starting line appears exactly when the run is not silent.
    EXPECT_EQ(r.out.find("Starting") != std::string::npos, c.args != " -s") << r.out;
    // SettledListing allows for clean-up that finishes after the image has exited.
    EXPECT_EQ(SettledListing(dir), "");
  }
  RunResult info = RunCommand(Quote(image) + " --info", RunDir("info"));
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("\nsecond stage: Install/run-me\n"), std::string::npos) << info.out;

  // The default names nothing: neither the run nor --info mentions it.
  const std::string plain = PackTree(MakeTree("plain"), "", "plain.img");
  RunResult r = RunCommand(Quote(plain) + " --info", RunDir("info"));
  EXPECT_EQ(r.out.find("second stage"), std::string::npos) << r.out;
  r = RunCommand(Quote(plain) + " x", RunDir("run"));
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind at position 0 is a starts-with test: the intro followed by at least four progress dots.
  EXPECT_EQ(r.out.rfind(kIntro + "....", 0), 0u) << r.out;
  // Everything after the last dot is the newline and the second stage's output, so a default image
  // prints no Starting line.
  EXPECT_EQ(r.out.substr(r.out.find_last_of('.') + 1), "\nstage2 ran:x\n");

  // A script form of the named second stage is run by its interpreter.
  ASSERT_EQ(RunCommand("cd " + Quote(tree) +
                       " && mv Install/run-me Install/run-me.sh && "
                       "chmod 644 Install/run-me.sh")
                .status,
            0);
  // The file is now run-me.sh with mode 644, not executable, yet --setup still names run-me: the
  // stub must find the .sh form and start it through an interpreter, as $0 shows.
  const std::string script = PackTree(tree, "--setup Install/run-me", "script");
  r = RunCommand(Quote(script) + " -s z", RunDir("run"));
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "run-me ran in cvsetup as ./Install/run-me.sh:-s z\n");
}

TEST_F(RuntimeTest, AnUnusableSecondStageNameInTheFactsIsRefused) {
  // An image that names Bin/setup, so its facts already carry a second stage name to overwrite.
  const std::string image = PackTree(MakeTree("dist"), "--setup Bin/setup");
  // A parent step, an absolute path and an empty path component, each of which must be refused.
  for (const std::string name : {"../outside", "/bin/sh", "Bin//setup"}) {
    SCOPED_TRACE(name);
    const std::string patched = Refacted(image, "bad", [&](servinst::ImageFacts* f) {
      // The field is zeroed first so no tail of the old, longer name survives past the new one.
      std::memset(f->secondStage, 0, sizeof f->secondStage);
      std::memcpy(f->secondStage, name.data(), name.size());
    });
    const std::string dir = RunDir("run");
    RunResult r = RunCommand(Quote(patched), dir);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    // A prefix match, because the message goes on with the reason each name fails.
    EXPECT_EQ(r.err.rfind("Error: this installer image names an unusable second stage: "
                          "the second stage's name \"" +
                              name + "\"",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(Listing(dir), "");
  }
  // A name that fills the field leaves no room for its end.
  const std::string unterminated = Refacted(image, "long", [](servinst::ImageFacts* f) {
    // Every byte is 'a', so no terminating NUL remains; even --info must refuse.
    std::memset(f->secondStage, 'a', sizeof f->secondStage);
  });
  RunResult r = RunCommand(Quote(unterminated) + " --info", RunDir("run"));
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "Error: this installer image names an unusable second stage: its name is not "
            "terminated\n");
}

TEST_F(RuntimeTest, DamagedHelperIsCaughtBeforeItRuns) {
  // A helper that leaves a mark whenever it runs, then decompresses; its
  // comment line is where the damage goes, so a damaged copy would still run.
  const std::string mark = tmp_ / "helper-ran";
  std::string helper = tmp_ / "marking-bzip2";
  // The first line is 10 bytes, so offset 15 lands inside the padding comment: the damaged copy is
  // still a working script, and only a digest check before running can stop it.
  ASSERT_TRUE(WriteFile(helper,
                        "#!/bin/sh\n"
                        "# padding padding padding\n"
                        "[ -n \"$HELPER_MARK\" ] && touch \"$HELPER_MARK\"\n"
                        "exec bzip2 \"$@\"\n",
                        0755));
  std::string image = PackTree(MakeTree("dist"), "--helper " + Quote(helper));
  std::string damaged = Damaged(image, true, 15, "damaged");

  std::string dir = RunDir("bad");
  // HELPER_MARK tells the helper where to leave its mark, so the test can see whether it ran.
  RunResult r = RunCommand("HELPER_MARK=" + Quote(mark) + " " + Quote(damaged) + " a", dir);
  EXPECT_EQ(r.status, 255);
  // The error comes straight after the intro, with no progress dots, so the check happens before
  // decompression starts.
  EXPECT_EQ(r.out, kIntro + "\nError: the installer image is damaged: helper\n");
  EXPECT_FALSE(Exists(mark)) << "the damaged helper ran";
  // Also proves the extracted helper and the cvsetup directory were removed on failure.
  EXPECT_EQ(Listing(dir), "") << "neither the helper nor ./cvsetup is left";

  // The same image undamaged runs the helper and hands over.
  dir = RunDir("good");
  // The same mark path for the intact image: the mark proves the check does not stop a sound
  // helper from running.
  r = RunCommand("HELPER_MARK=" + Quote(mark) + " " + Quote(image) + " a", dir);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Exists(mark));
  EXPECT_NE(r.out.find("stage2 ran:a\n"), std::string::npos) << r.out;
}

TEST_F(RuntimeTest, DamagedArchiveIsCaughtForEveryType) {
  // The second stage reports the digest of what arrived, since the tree goes when it ends.
  std::string tree = MakeTree("dist", "setup", kReportingSetup + "md5sum Lib/noise\n");
  // 300000 random bytes keep the archive large and hard to compress, so the two damage offsets
  // fall well inside real data.
  ASSERT_EQ(RunCommand("head -c 300000 /dev/urandom > " + Quote(tree + "/Lib/noise")).status, 0);
  const std::string sum = RunCommand("md5sum Lib/noise", tree).out;
  // md5sum prints 32 hex digits, two spaces, the 9-character name Lib/noise and a newline: 44
  // bytes.
  ASSERT_EQ(sum.size(), 32u + 2u + 9u + 1u) << sum;
  // tz and tgz carry no helper: their archive's digest is all that guards them.
  for (std::string tag : {"bz2", "zst", "tgz", "tz"}) {
    std::string image = PackTree(tree, "--tag " + tag, "image-" + tag);
    imageutil::Pieces p = imageutil::Split(image);
    ASSERT_TRUE(p.ok) << tag;
    // One byte in the middle and the very last byte, so damage at either position of the archive
    // is caught.
    for (size_t at : {p.archive.size() / 2, p.archive.size() - 1}) {
      std::string name = tag + "-" + std::to_string(at);
      std::string damaged = Damaged(image, false, at, "damaged-" + name);
      std::string dir = RunDir("run-" + name);
      RunResult r = RunCommand(Quote(damaged), dir);
      EXPECT_EQ(r.status, 255) << name;
      const std::string tail = "\nError: the installer image is damaged: archive\n";
      ASSERT_GE(r.out.size(), tail.size()) << name;
      EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << name << r.out;
      EXPECT_EQ(r.out.find("stage2 ran"), std::string::npos) << name;
      // Nothing partly unpacked may remain after the damage is found.
      EXPECT_EQ(Listing(dir), "") << name << ": nothing unpacked is left";
    }
    std::string dir = RunDir("run-" + tag);
    RunResult r = RunCommand(Quote(image) + " x", dir);
    EXPECT_EQ(r.status, 0) << tag << r.out << r.err;
    EXPECT_NE(r.out.find("stage2 ran:x\n"), std::string::npos) << tag << r.out;
    // The digest right after the second stage's line shows the unpacked file matches the packed
    // one byte for byte.
    EXPECT_NE(r.out.find("stage2 ran:x\n" + sum), std::string::npos) << tag << r.out;
    EXPECT_EQ(SettledListing(dir), "") << tag;
  }
}

TEST_F(RuntimeTest, SizesBeyondFourGigabytesAreCarried) {
  // An archive size past 2^32 must reach the short-read report whole.
  std::string image = PackTree(MakeTree("dist"), "--tag tgz");
  // 2^40 + 3 needs more than 32 bits; cut to 32 bits it would read as just 3, and the report would
  // no longer name the facts' size.
  const uint64_t huge = (uint64_t{1} << 40) + 3;
  std::string patched =
      Refacted(image, "huge", [&](servinst::ImageFacts* f) { f->archiveSize = huge; });
  std::string dir = RunDir("run");
  RunResult r = RunCommand(Quote(patched), dir);
  EXPECT_EQ(r.status, 255);
  // The facts name the size that does not fit.
  EXPECT_EQ(r.out, kIntro + "\nError: short read (0/" + std::to_string(huge) +
                       " bytes) (Invalid argument)\n\nError: the installer image is damaged: "
                       "archive size " +
                       std::to_string(huge) + " is larger than the " +
                       std::to_string(imageutil::Split(image).helper.size() +
                                      imageutil::Split(image).archive.size()) +
                       " bytes behind the stub\n");
  EXPECT_EQ(Listing(dir), "");
}

TEST_F(RuntimeTest, TagsAreMatchedAsWholeWords) {
  std::string image = PackTree(MakeTree("dist"));
  // A prefix, a longer word, another case and an empty tag; none may be taken as bz2.
  for (std::string tag : {"bz", "bz22", "BZ2", ""}) {
    std::string patched = Refacted(image, "tag-" + tag, [&](servinst::ImageFacts* f) {
      std::memset(f->tag, 0, sizeof f->tag);
      std::memcpy(f->tag, tag.data(), tag.size());
    });
    std::string dir = RunDir("run-" + tag);
    RunResult r = RunCommand(Quote(patched), dir);
    EXPECT_EQ(r.status, 255) << tag;
    EXPECT_EQ(r.out, kIntro + "\nError: Internal error -- unknown archive type\n") << tag;
    EXPECT_EQ(Listing(dir), "") << tag;
    // Silent: no intro, and the same error goes to standard error alone.
    r = RunCommand(Quote(patched) + " -s", dir);
    EXPECT_EQ(r.out, "") << tag;
    EXPECT_EQ(r.err, "Error: Internal error -- unknown archive type\n") << tag;
  }
}

TEST_F(RuntimeTest, LookingAtAnImageInstallsNothing) {
  std::string image = PackTree(MakeTree("dist"));
  imageutil::Pieces p = imageutil::Split(image);
  ASSERT_TRUE(p.ok);
  // Digests of each piece as packed, which --info must report.
  const std::string helperSha = imageutil::Sha256Sum(p.helper, tmp_);
  const std::string archiveSha = imageutil::Sha256Sum(p.archive, tmp_);
  ASSERT_EQ(helperSha.size(), 64u);
  // The exact --info text expected for a default pack: tag, both pieces with size and digest,
  // unpacked size and level.
  const std::string info =
      kBanner + "tag: bz2\narchive: " + std::to_string(p.archive.size()) + " bytes, sha256 " +
      archiveSha + "\nhelper: " + std::to_string(p.helper.size()) + " bytes, sha256 " + helperSha +
      "\nunpacked: " + std::to_string(p.facts.unpackedSize) + " bytes\nlevel: 9\n";
  // Middle-byte damage in each piece gives one bad-archive and one bad-helper copy for the cases.
  const std::string badArchive = Damaged(image, false, p.archive.size() / 2, "bad-archive");
  const std::string badHelper = Damaged(image, true, p.helper.size() / 2, "bad-helper");
  const std::string damagedArchive = "Error: the installer image is damaged: archive\n";
  const std::string damagedHelper = "Error: the installer image is damaged: helper\n";

  struct Case {
    std::string image, args;
    int status;
    std::string out, err;
  } cases[] = {
      {image, "--check", 0, "helper: ok\narchive: ok\n", ""},
      {image, "-s --check a b", 0, "helper: ok\narchive: ok\n", ""},
      {badArchive, "--check", 255, "helper: ok\narchive: damaged\n" + damagedArchive, ""},
      {badArchive, "--check -s", 255, "helper: ok\narchive: damaged\n", damagedArchive},
      {badHelper, "--check", 255, "helper: damaged\narchive: ok\n" + damagedHelper, ""},
      {image, "--info", 0, info, ""},
      // The recorded facts, whatever the pieces hold now.
      {badArchive, "--info", 0, info, ""},
      // The packer's digest list follows the tree.
      {image, "--list", 0,
       "./\n./Bin/\n./Bin/setup\n./Lib/\n./Lib/payload.txt\n./.vireo-dist-digests\n", ""},
      {badArchive, "--list", 255, damagedArchive, ""},
      {badHelper, "--list", 255, damagedHelper, ""},
      // The first of them counts; version and help still come first.
      {image, "--info --check", 0, info, ""},
      {image, "--check --version", 255, kBanner, ""},
  };
  for (const Case& c : cases) {
    std::string dir = RunDir("run");
    RunResult r = RunCommand(Quote(c.image) + " " + c.args, dir);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
    // None of the look options may leave anything behind, not even a cvsetup directory.
    EXPECT_EQ(Listing(dir), "") << c.args << ": a look leaves nothing behind";
  }

  RunResult help = RunCommand(Quote(image) + " --help", tmp_.path());
  for (std::string word : {"--check", "--info", "--list"}) {
    // Each look option must appear exactly once among the option lines of --help, which go to
    // standard error.
    EXPECT_EQ(Count(help.err, "\n            " + word + " "), 1u) << word << help.err;
  }
}

TEST_F(RuntimeTest, TinyFileSystemIsRefusedBeforeAnythingIsWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  std::string tree = MakeTree("dist");
  // 2000000 random bytes stay about that size when packed and unpacked, well past the 1 MiB file
  // system.
  ASSERT_EQ(RunCommand("head -c 2000000 /dev/urandom > " + Quote(tree + "/Lib/big")).status, 0);
  std::string image = PackTree(tree);
  const std::string disk = RunDir("disk");
  // A 1 MiB tmpfs mounted over the fresh run directory.
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here";
  }
  RunResult refused = RunCommand(Quote(image), disk);
  std::string leftAfterRefusal = Listing(disk);
  // SERVINST_NO_SPACE_CHECK turns the space check off, so this run reaches unpacking and fails
  // there.
  RunResult unchecked = RunCommand("SERVINST_NO_SPACE_CHECK=1 " + Quote(image), disk);
  // Both listings are taken before unmounting, since the tmpfs contents vanish with it.
  std::string leftAfterFailure = Listing(disk);
  umount(disk.c_str());

  EXPECT_EQ(refused.status, 255);
  const std::string head =
      kIntro + "\nError: not enough free space in " + disk + ": the installation needs ";
  ASSERT_EQ(refused.out.rfind(head, 0), 0u) << refused.out;
  unsigned long long needed = 0, free = 0;
  // The needed and free byte counts are parsed out of the message, because their exact values
  // depend on the packed tree and the mount.
  ASSERT_EQ(std::sscanf(refused.out.c_str() + head.size(), "%llu bytes, %llu bytes are free\n",
                        &needed, &free),
            2)
      << refused.out;
  // The random file alone is 2000000 bytes, so the need must be larger.
  EXPECT_GT(needed, 2000000u);
  // Free space cannot exceed the 1 MiB the mount was given.
  EXPECT_LE(free, 1024u * 1024u);
  EXPECT_EQ(leftAfterRefusal, "");

  // Without the check the same run fails while unpacking and cleans up.
  EXPECT_EQ(unchecked.status, 255);
  EXPECT_EQ(unchecked.out.find("not enough free space"), std::string::npos);
  EXPECT_NE(unchecked.out.find("\nError: extraction failed ("), std::string::npos) << unchecked.out;
  EXPECT_EQ(leftAfterFailure, "");
}

TEST_F(RuntimeTest, NoSecondStageStartedExitsWithItsReason) {
  // A PATH with the tools an image needs and no script interpreter.
  const std::string bin = RunDir("bin");
  // The PATH folder holds links to tar, rm, gunzip and gzip only, so no script interpreter can be
  // found through it.
  ASSERT_EQ(
      RunCommand("for t in tar rm gunzip gzip; do ln -s \"$(command -v $t)\" .; done", bin).status,
      0);
  struct Case {
    std::string name, setupName, packArgs;
    bool folder;  ///< Bin/setup is a folder
    std::string reason;
  } cases[] = {
      {"missing", "", "--no-setup", false, kNotFound},
      {"no-python", "setup.py", "", false,
       "Warning: second stage installer could not be started: ./Bin/setup.py: interpreter "
       "python not found\n"},
      {"folder", "", "--no-setup", true,
       "Warning: second stage installer could not be started: ./Bin/setup: is a directory\n"},
  };
  for (const Case& c : cases) {
    // setup.py gets a python body, which cannot start because python is not on the restricted
    // PATH.
    const std::string setup = c.setupName == "setup.py" ? "print('stage2 ran')\n" : kReportingSetup;
    std::string tree = MakeTree("dist-" + c.name, c.setupName, setup);
    if (c.folder) {
      // A folder in place of Bin/setup, with --no-setup at pack time.
      ASSERT_EQ(mkdir((tree + "/Bin/setup").c_str(), 0750), 0);
    }
    std::string image = PackTree(tree, c.packArgs, "image-" + c.name);
    std::string dir = RunDir("run-" + c.name);
    const std::string run = "PATH=" + Quote(bin) + " " + Quote(image);
    RunResult r = RunCommand(run, dir);
    // The silent run reuses the directory, which works only because the first run left nothing.
    RunResult silent = RunCommand(run + " -s", dir);
    EXPECT_EQ(r.status, 255) << c.name << r.out << r.err;
    ASSERT_GE(r.out.size(), c.reason.size()) << c.name;
    EXPECT_EQ(r.out.substr(r.out.size() - c.reason.size()), c.reason) << c.name;
    EXPECT_EQ(r.out.find("stage2 ran"), std::string::npos) << c.name;
    EXPECT_EQ(silent.status, 255) << c.name;
    EXPECT_EQ(silent.out, "") << c.name;
    // Silent runs put the whole reason on standard error, with nothing on standard output.
    EXPECT_EQ(silent.err, c.reason) << c.name;
    EXPECT_EQ(Listing(dir), "") << c.name << ": nothing is left behind";
  }
}

TEST_F(RuntimeTest, SetupFolderIsNeitherRunNorMadeExecutable) {
  // The folder is passed over for the next form, which tells its mode.
  std::string tree = MakeTree("dist", "setup.sh", "stat -c 'mode=%a' Bin/setup\n");
  // Mode 0750: any change the stub made to it would show in the reported mode.
  ASSERT_EQ(mkdir((tree + "/Bin/setup").c_str(), 0750), 0);
  std::string image = PackTree(tree, "--no-setup");
  std::string dir = RunDir("run");
  RunResult r = RunCommand(Quote(image) + " -s", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  // Status 0 and mode 750 show setup.sh ran and the folder kept its mode.
  EXPECT_EQ(r.out, "mode=750\n");
  EXPECT_EQ(SettledListing(dir), "");
}

TEST_F(RuntimeTest, FailedExtractionOfArchiveFileTypesCounts) {
  // zip and rzt hand the archive file to their helper; its status decides.
  ASSERT_TRUE(WriteFile(tmp_ / "archive.bin", "any archive bytes\n"));
  // A bash helper that fails with 9 unless its last argument is an existing file, then makes a
  // Bin/setup that prints a line.
  const std::string makesSetup =
      "#!/bin/bash\n"
      "[ -f \"${@: -1}\" ] || exit 9\n"
      "echo \"unpacking ${@: -1}\"\n"
      "mkdir -p Bin && printf '#!/bin/sh\\necho stage2 ran\\n' > Bin/setup\n";
  struct Case {
    std::string tag, helper;
    int status;
    std::string tail;
  } cases[] = {
      {"zip", "#!/bin/sh\nexit 3\n", 255,
       "\nError: extraction failed (the helper exited with 3)\n"},
      {"rzt", "#!/bin/sh\nkill -9 $$\n", 255,
       "\nError: extraction failed (the helper was killed by signal 9)\n"},
      {"zip", makesSetup, 0, "stage2 ran\n"},
      {"rzt", makesSetup, 0, "stage2 ran\n"},
  };
  // A running count keeps names unique, since the zip and rzt tags each appear twice.
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = c.tag + std::to_string(n++);
    const std::string helper = tmp_ / ("helper-" + name);
    ASSERT_TRUE(WriteFile(helper, c.helper, 0755));
    std::string image = Pack("--archive " + Quote(tmp_ / "archive.bin") + " --tag " + c.tag +
                                 " --helper " + Quote(helper),
                             "image-" + name);
    std::string dir = RunDir("run-" + name);
    RunResult r = RunCommand(Quote(image), dir);
    EXPECT_EQ(r.status, c.status) << name << r.out << r.err;
    ASSERT_GE(r.out.size(), c.tail.size()) << name << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail) << name << r.out;
    EXPECT_NE(r.out.find("\nDecompressing files... (please wait)\n"), std::string::npos) << name;
    if (c.status != 0) {
      EXPECT_EQ(Listing(dir), "") << name;
    }
    // The archive file handed to the helper is removed whether extraction worked or not.
    EXPECT_FALSE(Exists(dir + "/cvsetup/tsarchive." + c.tag)) << name;
    if (c.status == 0) {
      // The helper got the archive file's name, tsarchive.<tag>, as its last argument.
      EXPECT_NE(r.out.find("\nunpacking tsarchive." + c.tag + "\n"), std::string::npos) << r.out;
      // Silent: only the second stage's own output.
      RunResult silent = RunCommand(Quote(image) + " -s", dir);
      EXPECT_EQ(silent.status, 0) << name << silent.err;
      EXPECT_EQ(silent.out, "stage2 ran\n") << name;
    } else {
      RunResult silent = RunCommand(Quote(image) + " -s", dir);
      EXPECT_EQ(silent.status, 255) << name;
      EXPECT_EQ(silent.out, "") << name;
      // Silent runs drop the newline that starts the tail, so the first character is cut off both
      // sides.
      ASSERT_GE(silent.err.size(), c.tail.size() - 1) << name;
      EXPECT_EQ(silent.err.substr(silent.err.size() - (c.tail.size() - 1)), c.tail.substr(1))
          << name << silent.err;
    }
  }
}

TEST_F(RuntimeTest, OneRunPerDirectory) {
  // The second stage holds the directory until it is told to go on, so the
  // two runs surely overlap.
  std::string image = PackTree(MakeTree("dist", "setup",
                                        "#!/bin/sh\n"
                                        "touch ../started\n"
                                        "while [ ! -e ../go ]; do sleep 0.02; done\n"
                                        "echo finished > ../finished\n"));
  // Three rounds, each in its own directory, make a lucky ordering of the two runs less likely.
  for (int round = 0; round < 3; ++round) {
    std::string dir = RunDir("run" + std::to_string(round));
    // exec makes the started pid the image itself, so waitpid sees the image's own status.
    const std::string run = "cd " + Quote(dir) + " && exec " + Quote(image) + " -s";
    pid_t a = StartCommand(run + " >a.out 2>a.err");
    pid_t b = StartCommand(run + " >b.out 2>b.err");
    // Once started exists one run holds the directory and its second stage is waiting, so the
    // other run must be refused.
    ASSERT_TRUE(AwaitFile(dir + "/started")) << round;
    // The loser gives up at once, while the winner waits.
    pid_t loser = -1;
    int loserStatus = -1;
    // Up to 500 polls of 20 ms for either child to end, without blocking on the winner.
    for (int i = 0; i < 500 && loser < 0; ++i) {
      int status = 0;
      for (pid_t p : {a, b}) {
        if (loser < 0 && waitpid(p, &status, WNOHANG) == p) {
          loser = p;
          // Folded as a shell does: the exit status, or 128 plus the signal number.
          loserStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
      }
      if (loser < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(loser, 0) << round << ": both runs are still going";
    EXPECT_EQ(loserStatus, 255) << round;
    const std::string l = loser == a ? "a" : "b";
    const std::string w = loser == a ? "b" : "a";
    EXPECT_EQ(ReadFile(dir + "/" + l + ".out"), "") << round;
    EXPECT_EQ(ReadFile(dir + "/" + l + ".err"),
              "Error: another installation is running in this directory\n")
        << round;
    // Only the four redirect files, the winner's cvsetup and the started mark: the loser created
    // nothing.
    EXPECT_EQ(Listing(dir), "a.err\na.out\nb.err\nb.out\ncvsetup\nstarted\n")
        << round << ": the refused run touched nothing";
    // The go file releases the winner's second stage.
    EXPECT_TRUE(WriteFile(dir + "/go", ""));
    EXPECT_EQ(Wait(loser == a ? b : a), 0) << round;
    EXPECT_EQ(ReadFile(dir + "/finished"), "finished\n") << round;
    EXPECT_EQ(ReadFile(dir + "/" + w + ".err"), "") << round;
  }
  // Once the second stage has ended the directory is free again.
  std::string dir = tmp_ / "run0";
  RunResult again = RunCommand(Quote(image) + " -s", dir);
  EXPECT_EQ(again.status, 0) << again.err;
}

TEST_F(RuntimeTest, SignalsIgnoredByTheCallerStayIgnoredInTheSecondStage) {
  // The second stage says who it is and waits to be told to go on.
  std::string image = PackTree(MakeTree("dist", "setup",
                                        "#!/bin/sh\n"
                                        "echo $$ > ../pid.tmp && mv ../pid.tmp ../pid\n"
                                        "while [ ! -e ../go ]; do sleep 0.02; done\n"
                                        "echo finished > ../finished\n"));
  struct Case {
    std::string name, wrapper;
    int sig;
    int status;  ///< how the run ends
  } cases[] = {
      {"nohup", "exec nohup", SIGHUP, 0},
      {"background INT", "trap '' INT; exec", SIGINT, 0},
      // Unprotected, the same signal ends it: the test can tell.
      {"plain", "exec", SIGHUP, 128 + SIGHUP},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string dir = RunDir("run" + std::to_string(n++));
    // kill with a negative pid signals the process group pid, reaching the image and its second
    // stage together.
    pid_t pid = StartCommand(
        "cd " + Quote(dir) + " && " + c.wrapper + " " + Quote(image) + " -s >out 2>err </dev/null",
        true);
    // The second stage writes its pid to a temporary file and renames it, so the pid file appears
    // complete.
    ASSERT_TRUE(AwaitFile(dir + "/pid")) << c.name;
    // To the whole session, as a hang-up of its terminal would send it.
    kill(-pid, c.sig);
    // Gives the signal time to take effect before the go file lets the second stage finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(WriteFile(dir + "/go", ""));
    EXPECT_EQ(Wait(pid), c.status) << c.name;
    // finished is written only when the second stage survived the signal.
    EXPECT_EQ(Exists(dir + "/finished"), c.status == 0) << c.name;
  }
}

TEST_F(RuntimeTest, SignalsIgnoredByTheCallerDoNotStopTheExtraction) {
  // A helper that waits to be told to go on before it decompresses, so the
  // signal surely reaches the stub while it unpacks.
  std::string helper = tmp_ / "waiting-bzip2";
  // With HELPER_GO set the helper waits for that file before decompressing, holding the stub in
  // its extraction.
  ASSERT_TRUE(WriteFile(helper,
                        "#!/bin/sh\n"
                        "if [ -n \"$HELPER_GO\" ]; then\n"
                        "  while [ ! -e \"$HELPER_GO\" ]; do sleep 0.02; done\n"
                        "fi\n"
                        "exec bzip2 \"$@\"\n",
                        0755));
  std::string image = PackTree(MakeTree("dist"), "--helper " + Quote(helper));
  struct Case {
    std::string name, wrapper;
    int status;
  } cases[] = {
      {"ignored", "trap '' INT; exec", 0},
      // Caught: the stub removes its helper and ends by the signal.
      {"caught", "exec", 128 + SIGINT},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string dir = RunDir("run" + std::to_string(n++));
    pid_t pid =
        StartCommand("cd " + Quote(dir) + " && export HELPER_GO=" + Quote(dir + "/go") + "; " +
                         c.wrapper + " " + Quote(image) + " -s >out 2>err </dev/null",
                     true);
    // cvsetup appearing means extraction has begun, so the signal lands while the helper waits.
    ASSERT_TRUE(AwaitFile(dir + "/cvsetup")) << c.name;
    kill(-pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(WriteFile(dir + "/go", ""));
    EXPECT_EQ(Wait(pid), c.status) << c.name;
    // Neither outcome may leave the temporary extraction file behind.
    EXPECT_FALSE(Exists(dir + "/xxextract.tmp")) << c.name;
    // Only the ignored case reaches the second stage, which prints its arguments.
    EXPECT_EQ(ReadFile(dir + "/out"), c.status == 0 ? "stage2 ran:-s\n" : "") << c.name;
  }
}

TEST_F(RuntimeTest, SilentRunsStillReportErrorsOnStandardError) {
  std::string image = PackTree(MakeTree("dist"));
  imageutil::Pieces p = imageutil::Split(image);
  ASSERT_TRUE(p.ok);
  struct Case {
    std::string image, err;
  } cases[] = {
      {Damaged(image, false, 100, "bad-archive"),
       "Error: the installer image is damaged: archive\n"},
      {Damaged(image, true, 100, "bad-helper"), "Error: the installer image is damaged: helper\n"},
      {PackTree(MakeTree("bare", ""), "--no-setup", "bare-image"), kNotFound},
  };
  for (const Case& c : cases) {
    std::string dir = RunDir("run");
    RunResult r = RunCommand(Quote(c.image) + " -s", dir);
    EXPECT_EQ(r.status, 255) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    // The extraction tools may say why they stopped; the stub's own line ends it.
    ASSERT_GE(r.err.size(), c.err.size()) << c.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err);
  }
}

}  // namespace

namespace {

class FactsFitTest : public RuntimeTest {};

TEST_F(FactsFitTest, FactsThatDoNotFitTheImageAreRefusedByEveryOption) {
  std::string image = PackTree(MakeTree("dist"));
  imageutil::Pieces p = imageutil::Split(image);
  ASSERT_TRUE(p.ok);
  // The real piece sizes, used to build the expected messages.
  const uint64_t helper = p.helper.size();
  const uint64_t archive = p.archive.size();
  const std::string head = "the installer image's facts do not fit: ";
  struct Case {
    std::string name;
    // Captureless lambdas convert to this function pointer; the size parameters are there for a
    // change that needs them.
    void (*change)(servinst::ImageFacts*, uint64_t helper, uint64_t archive);
    std::string message;
  } cases[] = {
      {"no helper", [](servinst::ImageFacts* f, uint64_t, uint64_t) { f->helperSize = 0; },
       head + "helper size 0, but a bz2 archive needs a helper"},
      {"unpacked overflow",
       [](servinst::ImageFacts* f, uint64_t, uint64_t) { f->unpackedSize = UINT64_MAX; },
       head + "unpacked size 18446744073709551615 overflows when the room for it is added up"},
      {"sum overflow",
       [](servinst::ImageFacts* f, uint64_t, uint64_t) { f->helperSize = UINT64_MAX - 5; },
       head + "helper size 18446744073709551610 and archive size " + std::to_string(archive) +
           " overflow when added"},
      {"helper too large", [](servinst::ImageFacts* f, uint64_t, uint64_t) { ++f->helperSize; },
       "the installer image is damaged: helper size " + std::to_string(helper + 1) +
           " is larger than the " + std::to_string(helper) +
           " bytes between the stub and the archive"},
      {"bytes unaccounted", [](servinst::ImageFacts* f, uint64_t, uint64_t) { --f->helperSize; },
       head + "helper size " + std::to_string(helper - 1) + " and archive size " +
           std::to_string(archive) + " leave 1 byte behind the stub unaccounted for"},
  };
  for (const Case& c : cases) {
    // &c - cases is the case's index, 0 to 4, so each patched copy gets its own file.
    std::string patched = Refacted(image, "facts-" + std::to_string(&c - cases),
                                   [&](servinst::ImageFacts* f) { c.change(f, helper, archive); });
    std::string dir = RunDir("run");
    // Every option, looks and silent runs included, must refuse before doing anything else.
    for (std::string args : {"", "--check", "--info", "--list", "-s"}) {
      RunResult r = RunCommand(Quote(patched) + " " + args, dir);
      EXPECT_EQ(r.status, 255) << c.name << args;
      // A silent run reports on standard error, every other option on standard output.
      const std::string said = args == "-s" ? r.err : r.out;
      EXPECT_NE(said.find("Error: " + c.message + "\n"), std::string::npos)
          << c.name << " " << args << ": " << said;
      EXPECT_EQ(said.find("stage2 ran"), std::string::npos) << c.name << args;
      EXPECT_EQ(Listing(dir), "") << c.name << args;
    }
  }
}

class UnpackDirTest : public RuntimeTest {
 protected:
  /// A second stage that says where it runs, where the image started and what it got.
  std::string ReportingImage() {
    // SERVINST_START_DIR tells the second stage where the image was started.
    return PackTree(MakeTree("dist", "setup",
                             "#!/bin/sh\n"
                             "echo \"cwd=$(pwd) start=$SERVINST_START_DIR args=$*\"\n"));
  }
};

TEST_F(UnpackDirTest, UnpacksElsewhereAndTellsTheStartDirectory) {
  std::string image = ReportingImage();
  const std::string start = RunDir("start");
  const std::string unpack = RunDir("unpack");
  // ../unpack is taken relative to the start directory.
  RunResult r = RunCommand(Quote(image) + " -s -d srv --unpack-dir ../unpack -cfg a.cfg", start);
  EXPECT_EQ(r.status, 0) << r.err;
  // The option is the image's own: the second stage never sees it.
  EXPECT_EQ(r.out, "cwd=" + unpack + "/cvsetup start=" + start + " args=-s -d srv -cfg a.cfg\n");
  EXPECT_EQ(Listing(start), "");
  EXPECT_EQ(SettledListing(unpack), "");

  struct Case {
    std::string args, err;
  } cases[] = {
      {"--unpack-dir", "Error: --unpack-dir needs a directory name\n"},
      {"--unpack-dir -s", "Error: --unpack-dir needs a directory name\n"},
      {"-s --unpack-dir nowhere",
       "Error: cannot use nowhere for unpacking (No such file or directory)\n"},
  };
  for (const Case& c : cases) {
    RunResult bad = RunCommand(Quote(image) + " -s " + c.args, start);
    EXPECT_EQ(bad.status, 255) << c.args;
    EXPECT_EQ(bad.out, "") << c.args;
    EXPECT_EQ(bad.err, c.err) << c.args;
    // None of the refused runs may touch the start directory.
    EXPECT_EQ(Listing(start), "") << c.args;
  }
}

TEST_F(UnpackDirTest, ReadOnlyOrNoexecStartDirectoryNamesTheWayOut) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  std::string image = ReportingImage();
  const std::string unpack = RunDir("unpack");
  struct Case {
    std::string kind;
    unsigned long flags;
  } cases[] = {{"read-only", MS_RDONLY}, {"noexec", MS_NOEXEC}};
  for (const Case& c : cases) {
    const std::string start = RunDir("start-" + c.kind);
    // A 1 MiB tmpfs with the case's flag is mounted over the start directory.
    ASSERT_EQ(mount("tmpfs", start.c_str(), "tmpfs", c.flags, "size=1m"), 0) << c.kind;
    RunResult refused = RunCommand(Quote(image), start);
    RunResult silent = RunCommand(Quote(image) + " -s", start);
    // Naming a separate unpack directory lets the run succeed from the same start directory.
    RunResult elsewhere = RunCommand(Quote(image) + " -s --unpack-dir " + Quote(unpack), start);
    // Listed before unmounting, because the mount's contents go with it.
    const std::string left = Listing(start);
    umount(start.c_str());
    const std::string message = "Error: the current directory is on a " + c.kind +
                                " file system: run the image from another directory or give "
                                "--unpack-dir DIR\n";
    EXPECT_EQ(refused.status, 255) << c.kind;
    EXPECT_EQ(refused.out, kIntro + "\n" + message) << c.kind;
    EXPECT_EQ(silent.status, 255) << c.kind;
    EXPECT_EQ(silent.err, message) << c.kind;
    EXPECT_EQ(elsewhere.status, 0) << c.kind << elsewhere.err;
    EXPECT_EQ(elsewhere.out, "cwd=" + unpack + "/cvsetup start=" + start + " args=-s\n") << c.kind;
    EXPECT_EQ(left, "") << c.kind;
  }
}

class EndedAtAQuestionTest : public RuntimeTest {};

TEST_F(EndedAtAQuestionTest, TreeAndLockGoHoweverTheInstallerEnds) {
  // A second stage that hides input and asks, as a password question does.
  std::string image = PackTree(MakeTree("dist", "setup",
                                        "#!/bin/sh\n"
                                        "stty -echo 2>/dev/null\n"
                                        "printf 'Password: '\n"
                                        "read answer || exit 1\n"
                                        "stty echo 2>/dev/null\n"));
  struct Case {
    std::string name;
    int status;  ///< how the run ends
  } cases[] = {{"ctrl-c", 128 + SIGINT}, {"hang-up", 128 + SIGHUP}, {"end of input", 1}};
  for (const Case& c : cases) {
    std::string dir = RunDir("run");
    int master = -1;
    // forkpty gives the child a pseudo-terminal as its controlling terminal, as an interactive run
    // would have.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Exit codes 120 and 121 set apart child setup failures from statuses the image returns.
      if (chdir(dir.c_str()) != 0) _exit(120);
      if (c.name == "end of input") {
        // Standard input from /dev/null makes the second stage's read fail, so it exits with 1.
        int none = open("/dev/null", O_RDONLY);
        dup2(none, 0);
      }
      execl(image.c_str(), "image", static_cast<char*>(nullptr));
      _exit(121);
    }
    // Wait for the question, reading what the run prints.
    std::string seen;
    // Up to 500 polls of 20 ms, gathering the output until the question appears.
    for (int i = 0; i < 500 && seen.find("Password: ") == std::string::npos; ++i) {
      pollfd ready = {master, POLLIN, 0};
      char buf[256];
      if (poll(&ready, 1, 20) > 0) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<size_t>(n));
      }
      // With no terminal input the question may not be printed before the run ends, so starting to
      // unpack is enough to move on.
      if (c.name == "end of input" && Exists(dir + "/cvsetup")) break;
    }
    if (c.name == "ctrl-c") {
      ASSERT_NE(seen.find("Password: "), std::string::npos) << seen;
      // The pseudo-terminal's settings are shared by both ends, so reading them on the master
      // shows the echo the second stage turned off.
      struct termios hidden {};
      ASSERT_EQ(tcgetattr(master, &hidden), 0);
      EXPECT_EQ(hidden.c_lflag & ECHO, 0u) << "input is hidden at the question";
      // Byte 0x03 is the terminal's interrupt character, which makes the line discipline send
      // SIGINT to the foreground group.
      ASSERT_EQ(write(master, "\x03", 1), 1);
    } else if (c.name == "hang-up") {
      ASSERT_NE(seen.find("Password: "), std::string::npos) << seen;
      // Closing the master hangs up the terminal, which sends SIGHUP to the child's session.
      close(master);
      master = -1;
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid) << c.name;
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), c.status)
        << c.name << seen;
    // Every ending must remove both the unpacked tree and the lock.
    EXPECT_EQ(SettledListing(dir), "") << c.name << ": the tree and the lock are removed";
    if (c.name == "ctrl-c") {
      // The clean-up also gives the terminal its echo back.
      struct termios after {};
      // The clean-up may finish after the child is reaped, so echo is polled for up to five
      // seconds.
      for (int i = 0; i < 250; ++i) {
        ASSERT_EQ(tcgetattr(master, &after), 0);
        if ((after.c_lflag & ECHO) != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_NE(after.c_lflag & ECHO, 0u);
    }
    if (master >= 0) close(master);
  }
}

}  // namespace

namespace {

class UnpackDirInstallTest : public RuntimeTest {};

TEST_F(UnpackDirInstallTest, ReadOnlyStartDirectoryInstallsWithPathsFromThere) {
  if (geteuid() != 0) GTEST_SKIP() << "a read-only mount needs root";
  // The sample distribution with the reference installer.
  const std::string image = std::string(SERVINST_BINARY_DIR) + "/vireo-install.bin";
  ASSERT_TRUE(Exists(image));
  const std::string start = RunDir("start");
  const std::string unpack = RunDir("unpack");
  RunDir("logs");
  // The config file gets an admin user line, whose user directory later proves the file was read.
  ASSERT_TRUE(WriteFile(start + "/setup.ini", e2e::ConfigWithPorts("AdminUserID=boss\n")));
  // A bind mount of the start directory over itself, remounted read-only next, since a bind mount
  // can only become read-only through a remount.
  ASSERT_EQ(mount(start.c_str(), start.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(nullptr, start.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  // Without --unpack-dir the run must be refused before installing anything.
  RunResult refused = RunCommand(Quote(image) + " -s -d ../srv -cfg setup.ini", start);
  RunResult r = RunCommand(Quote(image) +
                               " -s --unpack-dir ../unpack -d ../srv -cfg setup.ini"
                               " --log ../logs/install.log",
                           start);
  umount(start.c_str());
  EXPECT_EQ(refused.status, 255);
  EXPECT_EQ(refused.err,
            "Error: the current directory is on a read-only file system: run the image from "
            "another directory or give --unpack-dir DIR\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  // -d, -cfg and --log were all taken from the start directory.
  EXPECT_TRUE(Exists(tmp_ / "srv/vxserver.cfg"));
  EXPECT_TRUE(Exists(tmp_ / "srv/adm_b_db/users/boss")) << "the config file was read";
  // The log, written at ../logs from the start directory, records the directory the installer ran
  // in.
  EXPECT_NE(ReadFile(tmp_ / "logs/install.log").find(" in " + start + ", options: "),
            std::string::npos)
      << ReadFile(tmp_ / "logs/install.log");
  // The read-only start directory still holds only the config file.
  EXPECT_EQ(Listing(start), "setup.ini\n");
  EXPECT_EQ(SettledListing(unpack), "");
}

}  // namespace
