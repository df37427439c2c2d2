// The self-extracting image, end to end: packed by packaging/mkimage, run as
// an administrator would run it, in a fresh folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

using namespace testutil;

const std::string kIntro = "Extracting files for Corvane installation...";
const std::string kBanner = "\nVireo Server 9.04 (9.0.4.958) Installer\n";

// A second stage that reports where it runs and what it was given.
const std::string kReportingSetup =
    "#!/bin/sh\n"
    "echo \"stage2 cwd=$(pwd)\"\n"
    "echo \"stage2 argv0=$0\"\n"
    "echo \"stage2 payload=$(cat Lib/payload.txt)\"\n"
    "for a in \"$@\"; do echo \"stage2 arg=[$a]\"; done\n"
    "exit 7\n";

/// What is in `dir` once the clean-up that follows a second stage is done
/// (waiting up to five seconds for it to be empty), one name per line.
std::string SettledListing(const std::string& dir) {
  std::string listing;
  for (int i = 0; i < 250 && !(listing = RunCommand("ls -A", dir).out).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return listing;
}

class ImageTest : public ::testing::Test {
 protected:
  /// Lays out a distribution tree in <tmp>/<name> with `setupName` holding `setup`.
  std::string MakeTree(const std::string& name, const std::string& setupName,
                       const std::string& setup, mode_t mode = 0755) {
    std::string tree = tmp_ / name;
    EXPECT_EQ(RunCommand("mkdir -p " + Quote(tree + "/Bin") + " " + Quote(tree + "/Lib")).status,
              0);
    EXPECT_TRUE(WriteFile(tree + "/Lib/payload.txt", "payload\n"));
    if (!setupName.empty()) {
      EXPECT_TRUE(WriteFile(tree + "/Bin/" + setupName, setup, mode));
    }
    return tree;
  }

  /// Runs packaging/mkimage with `args`.
  static RunResult MkImage(const std::string& args) {
    std::string env = "SERVINST_BUILD_DIR=" + Quote(SERVINST_BINARY_DIR) + " ";
    return RunCommand(env + Quote(std::string(SERVINST_SOURCE_DIR) + "/packaging/mkimage") + " " +
                      args);
  }

  /// Packs `tree` into <tmp>/image with `extra` options; fails the test when that fails.
  std::string Pack(const std::string& tree, const std::string& extra = "") {
    std::string image = tmp_ / "image";
    RunResult r = MkImage("--output " + Quote(image) + " --tree " + Quote(tree) + " " + extra);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    lastReport_ = r.out;
    return image;
  }

  /// The stub's size in the image last packed, from mkimage's report.
  long LastStubSize() const {
    size_t at = lastReport_.find("stub ");
    return at == std::string::npos ? -1 : std::stol(lastReport_.substr(at + 5));
  }

  /// A folder to run the image in.
  std::string RunDir(const std::string& name = "run") {
    std::string dir = tmp_ / name;
    EXPECT_EQ(RunCommand("mkdir -p " + Quote(dir)).status, 0);
    return dir;
  }

  static size_t Dots(const std::string& out) {
    size_t start = out.find(kIntro);
    if (start == std::string::npos) return 0;
    size_t n = 0;
    for (size_t i = start + kIntro.size(); i < out.size() && out[i] == '.'; ++i) ++n;
    return n;
  }

  static off_t SizeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }

  TempDir tmp_;
  std::string lastReport_;
};

TEST_F(ImageTest, UnpacksWithDotsAndHandsOverTheWholeCommandLine) {
  std::string image = Pack(MakeTree("dist", "setup", kReportingSetup));
  std::string dir = RunDir();
  RunResult r = RunCommand(Quote(image) + " -x --foo 'two words' -p", dir);

  EXPECT_EQ(r.status, 7) << "the second stage's status is the process's own";
  ASSERT_EQ(r.out.rfind(kIntro, 0), 0u) << r.out;
  EXPECT_GE(Dots(r.out), 20u);
  const std::string expectedTail = "\nstage2 cwd=" + dir +
                                   "/cvsetup\n"
                                   "stage2 argv0=./Bin/setup\n"
                                   "stage2 payload=payload\n"
                                   "stage2 arg=[-x]\n"
                                   "stage2 arg=[--foo]\n"
                                   "stage2 arg=[two words]\n"
                                   "stage2 arg=[-p]\n";
  ASSERT_GE(r.out.size(), expectedTail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - expectedTail.size()), expectedTail);
  // The tree, its lock and the helper go when the second stage ends.
  EXPECT_EQ(SettledListing(dir), "");
}

TEST_F(ImageTest, OneDotPerTwentiethOfTheArchive) {
  // Archives of known sizes: a multiple of 20 gives 20 dots, any other size 21.
  // The second stage reports what arrived, since the tree goes when it ends.
  std::string tree = MakeTree("dist", "setup", "#!/bin/sh\nstat -c 'noise=%s' Lib/noise\n");
  for (int wantMultiple : {1, 0}) {
    std::string archive = tmp_ / "archive.bz2";
    std::string script =
        "i=0; while :; do i=$((i+1)); head -c $((i*997)) /dev/urandom > " +
        Quote(tree + "/Lib/noise") + "; tar -C " + Quote(tree) + " -cf - . | bzip2 -9c > " +
        Quote(archive) + "; s=$(stat -c %s " + Quote(archive) + "); if [ $((s % 20 == 0)) -eq " +
        std::to_string(wantMultiple) + " ] && [ $s -ge 400 ]; then break; fi; done";
    ASSERT_EQ(RunCommand(script).status, 0);
    std::string image = tmp_ / "image";
    RunResult packed = MkImage("--output " + Quote(image) + " --archive " + Quote(archive));
    ASSERT_EQ(packed.status, 0) << packed.err;
    std::string dir = RunDir("run" + std::to_string(wantMultiple));
    RunResult r = RunCommand(Quote(image), dir);
    EXPECT_EQ(Dots(r.out), wantMultiple ? 20u : 21u) << r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nnoise=" + std::to_string(SizeOf(tree + "/Lib/noise")) + "\n"),
              std::string::npos)
        << r.out;
  }
}

TEST_F(ImageTest, SilentRunPrintsNothingOfItsOwn) {
  std::string image = Pack(MakeTree("dist", "setup", kReportingSetup));
  std::string dir = RunDir();
  RunResult r = RunCommand(Quote(image) + " --silent", dir);
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out.rfind("stage2 cwd=", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find(kIntro), std::string::npos);

  // Silent keeps standard output clean, not quiet about failure.
  std::string empty = Pack(MakeTree("bare", "", ""), "--no-setup");
  r = RunCommand(Quote(empty) + " -s", dir);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Warning: second stage installer not found!\n");
}

TEST_F(ImageTest, VersionAndHelpEndTheRunBeforeExtraction) {
  std::string image = Pack(MakeTree("dist", "setup", kReportingSetup));
  std::string dir = RunDir();
  const std::string usage = "\nUsage: installer [options]\n\nWhere options are:\n";
  struct Case {
    std::string args;
    bool help;
  } cases[] = {
      {"-v", false},       {"--version", false}, {"-s --version", false}, {"--help", true},
      {"-h", true},        {"'-?'", true},       {"'/?'", true},          {"-s --help", true},
      {"--help -v", true}, {"-v --help", false},
  };
  for (const Case& c : cases) {
    RunResult r = RunCommand(Quote(image) + " " + c.args, dir);
    EXPECT_EQ(r.status, 255) << c.args;
    EXPECT_EQ(r.out, kBanner) << c.args;
    if (c.help) {
      EXPECT_EQ(r.err.rfind(usage, 0), 0u) << c.args << r.err;
      EXPECT_NE(r.err.find("-cfg <file>                             Read Installer config file"),
                std::string::npos);
      // The installer's options, then the image's own.
      EXPECT_EQ(r.err.size(), usage.size() + 1215 + 1 + 292) << c.args;
      EXPECT_EQ(r.err.substr(usage.size() + 1215 + 1, 72),
                "\nOptions of the image itself (each ends the run; nothing is installed):\n")
          << c.args;
    } else {
      EXPECT_EQ(r.err, "") << c.args;
    }
    EXPECT_FALSE(Exists(dir + "/cvsetup")) << c.args;
  }
  // Near misses are the second stage's business.
  RunResult r = RunCommand(Quote(image) + " -V --versions", dir);
  EXPECT_EQ(r.status, 7);
  EXPECT_NE(r.out.find("stage2 arg=[-V]\nstage2 arg=[--versions]\n"), std::string::npos);
}

TEST_F(ImageTest, SecondStageForms) {
  struct Case {
    std::string name, script;
    mode_t mode;
    std::string expect;
  } cases[] = {
      // Not executable in the archive: the stub makes it so.
      {"setup", "#!/bin/sh\necho \"prog $0 $*\"\n", 0644, "prog ./Bin/setup a b\n"},
      // Script form: bash gets the script's path, then the arguments.
      {"setup.sh", "echo \"bash $0 $*\"\n", 0644, "bash ./Bin/setup.sh a b\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string image =
        Pack(MakeTree("dist" + std::to_string(n), c.name, c.script, c.mode), "--no-setup");
    std::string dir = RunDir("run" + std::to_string(n++));
    RunResult r = RunCommand(Quote(image) + " a b", dir);
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    ASSERT_GE(r.out.size(), c.expect.size());
    EXPECT_EQ(r.out.substr(r.out.size() - c.expect.size()), c.expect) << r.out;
  }
}

TEST_F(ImageTest, WithoutSecondStageWarnsAndFails) {
  std::string image = Pack(MakeTree("dist", "", ""), "--no-setup");
  std::string dir = RunDir();
  // A leftover extraction directory of an earlier run goes first.
  ASSERT_EQ(RunCommand("mkdir -p cvsetup/old && touch cvsetup/old/stale", dir).status, 0);
  RunResult r = RunCommand(Quote(image), dir);
  EXPECT_EQ(r.status, 255);
  const std::string tail = ".\nWarning: second stage installer not found!\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
  // Nothing stays, neither the leftover nor the new tree.
  EXPECT_EQ(RunCommand("ls -A", dir).out, "");
}

TEST_F(ImageTest, ImageFoundThroughPathFromAnotherDirectory) {
  std::string image = Pack(MakeTree("dist", "setup", kReportingSetup));
  ASSERT_EQ(RunCommand("mkdir -p bin && mv " + Quote(image) + " bin/vxinstall", tmp_.path()).status,
            0);
  std::string dir = RunDir();
  // A file of the same name in the start directory must not be taken for the image.
  ASSERT_TRUE(WriteFile(dir + "/vxinstall", "not the image\n"));
  RunResult r = RunCommand("PATH=" + Quote(tmp_ / "bin") + ":\"$PATH\" vxinstall go", dir);
  EXPECT_EQ(r.status, 7) << r.out << r.err;
  EXPECT_NE(r.out.find("stage2 arg=[go]\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(dir + "/vxinstall"), "not the image\n");
}

TEST_F(ImageTest, StartDirectoryWithShellCharacters) {
  std::string image = Pack(MakeTree("dist", "setup", kReportingSetup));
  std::string dir = RunDir("it's a \"dir\" $(touch pwned) $HOME;x");
  RunResult r = RunCommand(Quote(image), dir);
  EXPECT_EQ(r.status, 7) << r.out << r.err;
  EXPECT_NE(r.out.find("stage2 cwd=" + dir + "/cvsetup\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stage2 payload=payload\n"), std::string::npos) << r.out;
  EXPECT_FALSE(Exists(dir + "/pwned"));
  EXPECT_FALSE(Exists(tmp_ / "pwned"));
  EXPECT_FALSE(Exists(dir + "/xxextract.tmp"));
}

TEST_F(ImageTest, PlantedLinkAtHelperNameIsNeverWrittenThrough) {
  std::string image = Pack(MakeTree("dist", "setup", kReportingSetup));
  std::string dir = RunDir();
  std::string victim = tmp_ / "victim";
  ASSERT_TRUE(WriteFile(victim, "precious\n"));
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/xxextract.tmp").c_str()), 0);
  RunResult r = RunCommand(Quote(image), dir);
  EXPECT_EQ(r.status, 7) << r.out << r.err;
  EXPECT_EQ(ReadFile(victim), "precious\n");
  // The helper never has a name in the start directory: the link is not its to touch.
  char target[4096] = {};
  EXPECT_GT(readlink((dir + "/xxextract.tmp").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), victim);
}

TEST_F(ImageTest, HostDecompressorsNeedNoHelper) {
  for (std::string tag : {"tgz", "tz"}) {
    std::string image = Pack(MakeTree("dist-" + tag, "setup", kReportingSetup), "--tag " + tag);
    std::string dir = RunDir("run-" + tag);
    // With no helper appended nothing is made or removed at the helper's name.
    ASSERT_TRUE(WriteFile(dir + "/xxextract.tmp", "left alone\n"));
    RunResult r = RunCommand(Quote(image) + " t", dir);
    EXPECT_EQ(r.status, 7) << tag << r.out << r.err;
    EXPECT_NE(r.out.find("stage2 arg=[t]\n"), std::string::npos) << tag;
    EXPECT_EQ(ReadFile(dir + "/xxextract.tmp"), "left alone\n") << tag;
  }
}

TEST_F(ImageTest, DamagedImagesFailWithoutHandOff) {
  std::string tree = MakeTree("dist", "setup", kReportingSetup);
  ASSERT_EQ(RunCommand("head -c 200000 /dev/urandom > " + Quote(tree + "/Lib/noise")).status, 0);
  std::string image = Pack(tree);
  off_t size = SizeOf(image);
  const long stub = LastStubSize();
  ASSERT_GT(stub, 0);
  struct Case {
    std::string name, damage;
  } cases[] = {
      {"one byte short", "truncate -s " + std::to_string(size - 1) + " img"},
      {"half", "truncate -s " + std::to_string(stub + (size - stub) / 2) + " img"},
      {"flipped byte", "printf '\\377' | dd of=img bs=1 seek=" + std::to_string(size - 50000) +
                           " conv=notrunc 2>/dev/null"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string dir = RunDir("run" + std::to_string(n++));
    ASSERT_EQ(RunCommand("cp " + Quote(image) + " img && " + c.damage, dir).status, 0) << c.name;
    RunResult r = RunCommand("./img", dir);
    EXPECT_EQ(r.status, 255) << c.name << r.out << r.err;
    EXPECT_NE(r.out.find("\nError: "), std::string::npos) << c.name << r.out;
    EXPECT_EQ(r.out.find("stage2"), std::string::npos) << c.name;
    EXPECT_FALSE(Exists(dir + "/xxextract.tmp")) << c.name;
    EXPECT_FALSE(Exists(dir + "/cvsetup")) << c.name;
  }
}

TEST_F(ImageTest, ShortReadIsReportedWithTheRealCount) {
  // No helper, so the only piece is the archive; an image shorter than the
  // archive yields nothing of it.
  std::string tree = MakeTree("dist", "setup", kReportingSetup);
  // Larger than any stub (a sanitized one is a few MB), so that the cut
  // image is shorter than the archive alone.
  ASSERT_EQ(RunCommand("head -c 8000000 /dev/urandom > " + Quote(tree + "/Lib/noise")).status, 0);
  std::string image = Pack(tree, "--tag tgz");
  // Keep the whole stub and a little of the archive.
  const long stubSize = LastStubSize();
  ASSERT_GT(stubSize, 0);
  std::string dir = RunDir();
  ASSERT_EQ(RunCommand("head -c " + std::to_string(stubSize + 1000) + " " + Quote(image) +
                           " > img && chmod +x img",
                       dir)
                .status,
            0);
  RunResult r = RunCommand("./img", dir);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Dots(r.out), 0u) << r.out;
  EXPECT_NE(r.out.find("\nError: short read (0/"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" bytes) (Invalid argument)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("stage2"), std::string::npos);
}

TEST_F(ImageTest, InterruptLeavesNothingBehind) {
  // A helper that stalls while it decompresses the payload, long enough to be interrupted.
  std::string slow = tmp_ / "slowbzip2";
  ASSERT_TRUE(WriteFile(slow,
                        "#!/bin/sh\n"
                        "[ -n \"$SLOW_HELPER\" ] && sleep 20\n"
                        "exec bzip2 \"$@\"\n",
                        0755));
  std::string image = Pack(MakeTree("dist", "setup", kReportingSetup), "--helper " + Quote(slow));
  std::string dir = RunDir();

  const pid_t pid = StartCommand(
      "cd " + Quote(dir) + " && export SLOW_HELPER=1 && exec " + Quote(image) + " >/dev/null",
      true);
  ASSERT_GE(pid, 0);
  for (int i = 0; i < 100 && !Exists(dir + "/cvsetup"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(Exists(dir + "/cvsetup"));
  // The helper runs without a name in the start directory.
  EXPECT_EQ(RunCommand("ls -A", dir).out, "cvsetup\ncvsetup.lock\n");
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  kill(-pid, SIGKILL);  // the stalled pipeline
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(RunCommand("ls -A", dir).out, "") << "the tree and the lock are removed";
}

TEST(MkImageTest, BadInputGetsOneErrorLineAndNoImage) {
  TempDir tmp;
  ASSERT_EQ(RunCommand("mkdir -p tree/Bin && echo x > tree/Bin/setup && echo data > notexec && "
                       "printf '#!/bin/sh\\nexit 1\\n' > failing && chmod +x failing && "
                       "echo old > keep.img",
                       tmp.path())
                .status,
            0);
  std::string mk = "SERVINST_BUILD_DIR=" + Quote(SERVINST_BINARY_DIR) + " " +
                   Quote(std::string(SERVINST_SOURCE_DIR) + "/packaging/mkimage");
  struct Case {
    std::string args, message;
  } cases[] = {
      {"--output out.img --tree missing", "tree not found: missing"},
      {"--output out.img --tree tree --tag bz3", "unknown archive type tag: bz3"},
      {"--output out.img --tree tree --tag bz", "unknown archive type tag: bz"},
      {"--output out.img --tree tree --helper notexec", "helper is not an executable file"},
      {"--output out.img --tree tree --helper ./failing", "helper failed a -dc round trip"},
      {"--output out.img --tree tree --helper none", "tag bz2 needs a helper"},
      {"--output out.img", "--tree DIR or --archive FILE is required"},
      {"--tree tree", "--output IMAGE is required"},
      {"--output keep.img --archive nothing.bz2", "archive not found"},
  };
  for (const Case& c : cases) {
    RunResult r = RunCommand(mk + " " + c.args, tmp.path());
    EXPECT_NE(r.status, 0) << c.args;
    EXPECT_EQ(Count(r.err, "\n"), 1u) << c.args << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << r.err;
    EXPECT_FALSE(Exists(tmp / "out.img")) << c.args;
  }
  EXPECT_EQ(ReadFile(tmp / "keep.img"), "old\n");
  RunResult leftovers = RunCommand("ls -A | grep -c mkimage || true", tmp.path());
  EXPECT_EQ(leftovers.out, "0\n");
}

}  // namespace
