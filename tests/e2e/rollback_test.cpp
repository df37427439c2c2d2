// A reinstall that fails part way leaves the earlier installation exactly as
// it was: the installer is caught at a step (it stops itself there when
// asked), then sent a signal or left a full disk, and the tree is compared
// byte for byte and mode for mode afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/e2e_util.h"
#include "testutil.h"

namespace {

using e2e::ImageRun;
using namespace testutil;

/// A small tmpfs at `dir`, unmounted on destruction; mounted() is false
/// without root or where mounting is not allowed.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const char* size) : dir_(dir) {
    if (geteuid() != 0 || mkdir(dir.c_str(), 0755) != 0) return;
    const std::string options = std::string("size=") + size;
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

  /// Fills the disk with a filler file until about `leaveKb` kB stay free.
  void Fill(int leaveKb) const {
    RunCommand("dd if=/dev/zero of=reserve bs=1k count=" + std::to_string(leaveKb) +
                   " 2>/dev/null; dd if=/dev/zero of=filler bs=4k 2>/dev/null; rm -f reserve",
               dir_);
  }
  void Empty() const { RunCommand("rm -f filler", dir_); }

 private:
  std::string dir_;
  bool mounted_ = false;
};

/// An installation made twice (so it has its own .old copies) in `root`,
/// marked with files and modes of the administrator's own.
class RollbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_ = tmp_ / "start";
    ASSERT_EQ(RunCommand("mkdir -p " + Quote(start_)).status, 0);
    ASSERT_TRUE(WriteFile(start_ + "/setup.ini",
                          e2e::ConfigWithPorts("AdminPassword=adm-pw\nEncoderPassword=enc-pw\n")));
  }

  void MakeInstallation(const std::string& root) {
    srv_ = root;
    for (int run = 0; run < 2; ++run) {
      RunResult r = Install("-s -d " + Quote(srv_) + " -cfg setup.ini");
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    ASSERT_TRUE(WriteFile(srv_ + "/Bin/local-tool", "the administrator's own\n", 0750));
    ASSERT_TRUE(WriteFile(srv_ + "/Logs/vxaccess.log", "a day of requests\n", 0640));
    ASSERT_TRUE(WriteFile(srv_ + "/adm_b_db/users/other", "theirs;*;1\n", 0600));
    ASSERT_EQ(chmod((srv_ + "/Content").c_str(), 0711), 0);
    ASSERT_TRUE(Exists(srv_ + "/Bin.old/slta.sh"));
    before_ = TreeState(srv_);
  }

  RunResult Install(const std::string& args) {
    return RunCommand(Quote(e2e::Image()) + " --reinstall " + args, start_);
  }

  /// The image's arguments: the blank-separated `options`, then the install
  /// directory and the config file.
  std::vector<std::string> Args(const std::string& options) const {
    std::vector<std::string> args{"--reinstall"};
    for (size_t pos = 0; pos < options.size();) {
      size_t blank = options.find(' ', pos);
      if (blank == std::string::npos) blank = options.size();
      args.push_back(options.substr(pos, blank - pos));
      pos = blank + 1;
    }
    for (const std::string& a :
         {std::string("-d"), srv_, std::string("-cfg"), std::string("setup.ini")}) {
      args.push_back(a);
    }
    return args;
  }

  TempDir tmp_;
  std::string start_;
  std::string srv_;
  std::string before_;
};

struct Point {
  const char* step;
  int sig;
  const char* options;
};

TEST_F(RollbackTest, StopSignalAtEachStepRestoresTheEarlierInstallation) {
  MakeInstallation(tmp_ / "srv");
  const Point points[] = {
      {"backup", SIGTERM, "-s"},        {"copy", SIGTERM, "-p"},     {"config", SIGINT, "-s"},
      {"script", SIGTERM, "-s -nb"},    {"passwords", SIGHUP, "-s"}, {"commit", SIGTERM, "-s"},
      {"passwords", SIGTERM, "-s -nb"},
  };
  for (const Point& p : points) {
    SCOPED_TRACE(std::string(p.step) + " " + p.options);
    ImageRun run(start_, Args(p.options), p.step);
    ASSERT_TRUE(run.WaitStopped()) << run.Output();
    const std::vector<pid_t> children = e2e::ChildrenOf(run.pid());
    run.Continue(p.sig);
    EXPECT_EQ(run.Finish(), 1) << run.Output();
    const std::string out = run.Output();
    EXPECT_NE(out.find(std::string("Error: stopped by signal ") + strsignal(p.sig)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("The earlier installation in " + srv_ + " was restored.\n"),
              std::string::npos)
        << out;
    EXPECT_LT(out.find("was restored"), out.find("Installation not completed.")) << out;
    EXPECT_EQ(TreeState(srv_), before_);
    EXPECT_FALSE(Exists(start_ + "/cvsetup"));
    for (pid_t child : children) EXPECT_TRUE(e2e::GoneWithin(child, 5)) << "child " << child;
  }
}

TEST_F(RollbackTest, SecondInstallIntoTheSameDirectoryFromElsewhereIsRefused) {
  MakeInstallation(tmp_ / "srv");
  // The first install holds the install directory, caught after its backups
  // began; the second starts in another folder, so the image's own lock on
  // its start directory does not keep them apart.
  ImageRun first(start_, Args("-s"), "backup");
  ASSERT_TRUE(first.WaitStopped()) << first.Output();
  const std::string other = tmp_ / "other";
  ASSERT_EQ(RunCommand("mkdir " + Quote(other) + " && cp setup.ini " + Quote(other), start_).status,
            0);
  RunResult second =
      RunCommand(Quote(e2e::Image()) + " -s -d " + Quote(srv_) + " -cfg setup.ini", other);
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_NE(second.err.find("Error: another installation is running in " + srv_ + " (process " +
                            std::to_string(first.pid()) + " of user root)\n"),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("Installation not completed; nothing was changed.\n"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.err.find("restored"), std::string::npos) << second.err;
  EXPECT_EQ(second.out, "");
  first.Continue();
  EXPECT_EQ(first.Finish(), 0) << first.Output();
  EXPECT_TRUE(Exists(srv_ + "/vxserver.cfg"));
  EXPECT_TRUE(Exists(srv_ + "/Bin.old/local-tool"));
  EXPECT_FALSE(Exists(other + "/cvsetup"));
}

TEST_F(RollbackTest, InstallIntoTheStartDirectoryIsNotRefusedByTheImagesOwnLock) {
  // The image locks the folder it starts in and hands the lock on: the
  // installer must not take that for another installation.
  RunResult r = Install("-s -d . -cfg setup.ini");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Exists(start_ + "/vxserver.cfg"));
}

TEST_F(RollbackTest, StopSignalWhileTheCopyRunsEndsItAndRestores) {
  MakeInstallation(tmp_ / "srv");
  // The installer stops itself with part of the distribution in place.
  ImageRun run(start_, Args("-p"), "copying");
  ASSERT_TRUE(run.WaitStopped()) << run.Output();
  const std::vector<pid_t> children = e2e::ChildrenOf(run.pid());
  ASSERT_FALSE(children.empty()) << "the dots child is running while the copy runs";
  run.Continue(SIGTERM);
  EXPECT_EQ(run.Finish(), 1) << run.Output();
  for (pid_t child : children) EXPECT_TRUE(e2e::GoneWithin(child, 5)) << "child " << child;
  EXPECT_NE(run.Output().find("Error: stopped by signal Terminated\n"), std::string::npos)
      << run.Output();
  EXPECT_NE(run.Output().find("The earlier installation in " + srv_ + " was restored.\n"),
            std::string::npos)
      << run.Output();
  EXPECT_EQ(TreeState(srv_), before_);
}

TEST_F(RollbackTest, FailedFirstInstallLeavesTheDirectoryAsItWas) {
  const std::string fresh = tmp_ / "new/deeper/srv";
  const std::string empty = tmp_ / "empty";
  ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
  const std::string before = TreeState(tmp_.path());
  for (const std::string& dir : {fresh, empty}) {
    srv_ = dir;
    ImageRun run(start_, Args("-s"), "passwords");
    ASSERT_TRUE(run.WaitStopped()) << run.Output();
    run.Continue(SIGTERM);
    EXPECT_EQ(run.Finish(), 1) << run.Output();
    EXPECT_NE(run.Output().find("Everything this run created in " + dir + " was removed.\n"),
              std::string::npos)
        << run.Output();
    EXPECT_EQ(TreeState(tmp_.path()), before) << dir;
  }
}

TEST_F(RollbackTest, DotsChildEndsWhenTheInstallerIsKilled) {
  srv_ = tmp_ / "srv";
  ImageRun run(start_, Args("-p"), "copy");
  ASSERT_TRUE(run.WaitStopped()) << run.Output();
  const std::vector<pid_t> children = e2e::ChildrenOf(run.pid());
  ASSERT_FALSE(children.empty()) << "the dots child is running while the copy runs";
  kill(run.pid(), SIGKILL);
  EXPECT_EQ(run.Finish(), 128 + SIGKILL);
  for (pid_t child : children) EXPECT_TRUE(e2e::GoneWithin(child, 5)) << "child " << child;
}

TEST_F(RollbackTest, FullDiskAtEachStepRestoresTheEarlierInstallation) {
  SmallDisk disk(tmp_ / "disk", "2m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  MakeInstallation(tmp_ / "disk/srv");
  struct FullPoint {
    const char* step;
    int leaveKb;  ///< room left: some of the step's writes succeed first
    const char* options;
    const char* says;
  };
  const FullPoint points[] = {
      {"copy", 8, "-s", "Error: copying the distribution failed: cannot "},
      {"copy", 0, "-s -nb", "Error: copying the distribution failed: cannot "},
      {"config", 0, "-s", "vxserver.cfg was not written\n"},
      {"passwords", 4, "-s", "Error: the password databases were not written\n"},
      {"passwords", 0, "-s -nb", "Error: the password databases were not written\n"},
  };
  for (const FullPoint& p : points) {
    SCOPED_TRACE(std::string(p.step) + " " + p.options + " " + std::to_string(p.leaveKb));
    ImageRun run(start_, Args(p.options), p.step);
    ASSERT_TRUE(run.WaitStopped()) << run.Output();
    disk.Fill(p.leaveKb);
    run.Continue();
    EXPECT_EQ(run.Finish(), 1) << run.Output();
    disk.Empty();
    EXPECT_NE(run.Output().find(p.says), std::string::npos) << run.Output();
    EXPECT_NE(run.Output().find("The earlier installation in " + srv_ + " was restored.\n"),
              std::string::npos)
        << run.Output();
    EXPECT_EQ(TreeState(srv_), before_);
  }

  // A first install that runs out of room removes what it made.
  srv_ = tmp_ / "disk/fresh";
  ImageRun run(start_, Args("-s"), "config");
  ASSERT_TRUE(run.WaitStopped()) << run.Output();
  disk.Fill(0);
  run.Continue();
  EXPECT_EQ(run.Finish(), 1) << run.Output();
  disk.Empty();
  EXPECT_FALSE(Exists(srv_));
  EXPECT_EQ(TreeState(tmp_ / "disk/srv"), before_);
}

TEST_F(RollbackTest, TooLittleRoomIsRefusedBeforeAnythingChanges) {
  SmallDisk disk(tmp_ / "disk", "2m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  MakeInstallation(tmp_ / "disk/srv");
  disk.Fill(16);
  RunResult r = Install("-p -d " + Quote(srv_) + " -cfg setup.ini");
  disk.Empty();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Error: not enough free space for " + srv_), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("nothing was changed"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Copying files"), std::string::npos) << r.out;
  EXPECT_EQ(TreeState(srv_), before_);
}

}  // namespace

namespace {

/// `state` (a TreeState) without the lines of the install directory's lock
/// file, which a killed run leaves and the next run holds.
std::string WithoutLockFile(const std::string& state) {
  std::string out;
  size_t pos = 0;
  while (pos < state.size()) {
    size_t end = state.find('\n', pos);
    if (end == std::string::npos) end = state.size();
    const std::string line = state.substr(pos, end - pos);
    if (line.find("./.setup-lock") == std::string::npos) out += line + "\n";
    pos = end + 1;
  }
  return out;
}

/// The journal files of the aside folders in `root`.
std::vector<std::string> Journals(const std::string& root) {
  std::vector<std::string> journals;
  const std::string found = RunCommand("ls -d .setup-undo.*/journal 2>/dev/null || true", root).out;
  for (size_t pos = 0; pos < found.size();) {
    const size_t end = found.find('\n', pos);
    journals.push_back(root + "/" + found.substr(pos, end - pos));
    pos = end + 1;
  }
  return journals;
}

/// The byte offset where the last whole record of the journal `bytes`
/// begins: records are "VJ", a type byte, the payload's length and a
/// checksum (4 bytes each, little-endian), then the payload.
size_t LastRecord(const std::string& bytes) {
  size_t at = 0;
  size_t last = 0;
  while (at + 11 <= bytes.size()) {
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
      length |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3 + i])) << (8 * i);
    last = at;
    at += 11 + length;
  }
  return last;
}

}  // namespace

/// The steps of a reinstall at which a test can catch the installer, in order.
const char* const kEveryStep[] = {"checking", "directory", "recovered", "backup",    "copy",
                                  "copying",  "config",    "script",    "passwords", "keep",
                                  "note",     "manifest",  "commit"};

TEST_F(RollbackTest, KilledAtEachStepTheNextRunPutsTheEarlierInstallationBack) {
  int n = 0;
  for (const char* step : kEveryStep) {
    for (const char* options : {"-s", "-s -nb"}) {
      SCOPED_TRACE(std::string(step) + " " + options);
      MakeInstallation(tmp_ / ("srv" + std::to_string(++n)));
      const std::string cfg = ReadFile(srv_ + "/vxserver.cfg");
      // The generated passwords' note is written only when a password is
      // made: for a login the earlier installation does not have.
      std::vector<std::string> args = Args(options);
      if (std::string(step) == "note") {
        const std::string ini = ReadFile(start_ + "/setup.ini");
        ASSERT_TRUE(WriteFile(start_ + "/nopw.ini", ini.substr(0, ini.find("AdminPassword")) +
                                                        "AdminUserID=second-admin\n"));
        args.back() = "nopw.ini";
      }
      {
        ImageRun killed(start_, args, step);
        ASSERT_TRUE(killed.WaitStopped()) << killed.Output();
        kill(killed.pid(), SIGKILL);
        ASSERT_EQ(killed.Finish(), 128 + SIGKILL);
      }
      const bool begun = std::string(step) != "checking" && std::string(step) != "directory" &&
                         std::string(step) != "recovered";
      EXPECT_EQ(Journals(srv_).size(), begun ? 1u : 0u) << RunCommand("ls -a", srv_).out;

      // The next run is caught once it has dealt with what the killed one left.
      ImageRun rerun(start_, Args("-s"), "recovered");
      ASSERT_TRUE(rerun.WaitStopped()) << rerun.Output();
      EXPECT_EQ(WithoutLockFile(TreeState(srv_)), before_);
      const std::string said =
          "an interrupted installation was rolled back: " + srv_ + " is as it was before 20";
      EXPECT_EQ(rerun.Output().find(said) != std::string::npos, begun) << rerun.Output();
      rerun.Continue();
      ASSERT_EQ(rerun.Finish(), 0) << rerun.Output();
      // The earlier installation, not a half-made one, became the backups.
      EXPECT_EQ(ReadFile(srv_ + "/Bin.old/local-tool"), "the administrator's own\n");
      EXPECT_EQ(ReadFile(srv_ + "/vxserver.cfg.old"), cfg);
      EXPECT_EQ(ReadFile(srv_ + "/Logs/vxaccess.log"), "a day of requests\n");
      EXPECT_FALSE(Exists(srv_ + "/.setup-lock"));
      EXPECT_TRUE(Journals(srv_).empty());
    }
  }
}

TEST_F(RollbackTest, ATornLastRecordIsIgnoredAndTheRestUndone) {
  // A run killed while it wrote a record had not begun the change the
  // record announces: the record's start, cut at several places (or whole
  // with a wrong checksum), stands for that moment.
  int n = 0;
  for (const char* step : {"backup", "copying", "config", "passwords"}) {
    // Cut inside the header, after the length, one byte short; or whole
    // with a checksum that does not match.
    for (int cut : {3, 9, -2, -1}) {
      SCOPED_TRACE(std::string(step) + " cut " + std::to_string(cut));
      MakeInstallation(tmp_ / ("srv" + std::to_string(++n)));
      {
        ImageRun killed(start_, Args("-s"), step);
        ASSERT_TRUE(killed.WaitStopped()) << killed.Output();
        kill(killed.pid(), SIGKILL);
        ASSERT_EQ(killed.Finish(), 128 + SIGKILL);
      }
      const std::vector<std::string> journals = Journals(srv_);
      ASSERT_EQ(journals.size(), 1u);
      const std::string bytes = ReadFile(journals[0]);
      std::string record = bytes.substr(LastRecord(bytes));
      ASSERT_GT(record.size(), 11u);
      if (cut == -1) {
        // Whole, but not what was written: trusted, it would remove the
        // earlier installation's backup as a thing the run had made.
        record = std::string("VJC\x07\0\0\0\0\0\0\0", 11) + "Bin.old";
      } else if (cut == -2) {
        record.pop_back();
      } else {
        record = record.substr(0, static_cast<size_t>(cut));
      }
      ASSERT_TRUE(WriteFile(journals[0], bytes + record, 0600));

      ImageRun rerun(start_, Args("-s"), "recovered");
      ASSERT_TRUE(rerun.WaitStopped()) << rerun.Output();
      EXPECT_EQ(WithoutLockFile(TreeState(srv_)), before_);
      EXPECT_NE(rerun.Output().find("an interrupted installation was rolled back"),
                std::string::npos)
          << rerun.Output();
      rerun.Continue();
      EXPECT_EQ(rerun.Finish(), 0) << rerun.Output();
    }
  }
}

TEST_F(RollbackTest, AnUndoThatCannotBeDoneWholeChangesNothing) {
  MakeInstallation(tmp_ / "srv");
  {
    ImageRun killed(start_, Args("-s"), "config");
    ASSERT_TRUE(killed.WaitStopped()) << killed.Output();
    kill(killed.pid(), SIGKILL);
    ASSERT_EQ(killed.Finish(), 128 + SIGKILL);
  }
  // The killed run had kept vxserver.cfg as vxserver.cfg.old and not yet
  // written its own: someone puts a file where the earlier one must go back.
  ASSERT_FALSE(Exists(srv_ + "/vxserver.cfg"));
  ASSERT_TRUE(WriteFile(srv_ + "/vxserver.cfg", "made by hand meanwhile\n"));
  const std::string stuck = TreeState(srv_);
  RunResult r = Install("-s -d " + Quote(srv_) + " -cfg setup.ini");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: an interrupted installation in " + srv_ +
                       " cannot be rolled back: " + srv_ +
                       "/vxserver.cfg is in the way of the earlier " + srv_ + "/vxserver.cfg.old"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("then run the installer again"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Installation not completed; nothing was changed.\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(WithoutLockFile(TreeState(srv_)), WithoutLockFile(stuck));
}

TEST_F(RollbackTest, KilledWhileCopyingAcrossFileSystemsTheNextRunPutsItBack) {
  // On another file system each file is copied, so the killed run leaves
  // files and folders half made.
  SmallDisk disk(tmp_ / "disk", "8m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  int n = 0;
  for (const char* step : {"copying", "config"}) {
    SCOPED_TRACE(step);
    MakeInstallation(tmp_ / ("disk/srv" + std::to_string(++n)));
    {
      ImageRun killed(start_, Args("-s"), step);
      ASSERT_TRUE(killed.WaitStopped()) << killed.Output();
      kill(killed.pid(), SIGKILL);
      ASSERT_EQ(killed.Finish(), 128 + SIGKILL);
    }
    ASSERT_NE(WithoutLockFile(TreeState(srv_)), before_);
    ImageRun rerun(start_, Args("-s -nb"), "recovered");
    ASSERT_TRUE(rerun.WaitStopped()) << rerun.Output();
    EXPECT_EQ(WithoutLockFile(TreeState(srv_)), before_);
    rerun.Continue();
    EXPECT_EQ(rerun.Finish(), 0) << rerun.Output();
    // Without backups the distribution is merged into the earlier folders.
    EXPECT_EQ(ReadFile(srv_ + "/Bin/local-tool"), "the administrator's own\n");
  }
}
