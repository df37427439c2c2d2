// The image run as root in a directory that another local user owns: that
// user races to swap the extraction directory and the helper, plants files
// while the tree unpacks, and holds or plants the lock. None of it may run
// the other user's program, reach the unpacked tree or block the install
// silently.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "packaging/image_util.h"
#include "testutil.h"

namespace {

using namespace testutil;

constexpr const char kUser[] = "servinst-bob";

/// Waits up to ten seconds for `path` to exist.
bool AwaitFile(const std::string& path) {
  for (int i = 0; i < 500 && !Exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return Exists(path);
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a second local user needs root";
    RunResult made = RunCommand(std::string("id -u ") + kUser + " >/dev/null 2>&1 || useradd -M " +
                                "-s /usr/sbin/nologin " + kUser);
    ASSERT_EQ(made.status, 0) << made.err;
    uid_ = std::stoi(RunCommand(std::string("id -u ") + kUser).out);
    gid_ = std::stoi(RunCommand(std::string("id -g ") + kUser).out);
    // The user reaches its own folder, and nothing else of the test's.
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0711), 0);
    home_ = tmp_ / "home";
    ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(chown(home_.c_str(), uid_, gid_), 0);
    marker_ = tmp_ / "attacker-ran";
  }

  /// `command` as the other user, for /bin/sh, in its folder.
  std::string AsUser(const std::string& command) const {
    return "cd " + Quote(home_) + " && setpriv --reuid=" + std::to_string(uid_) +
           " --regid=" + std::to_string(gid_) + " --clear-groups sh -c " + Quote(command);
  }

  /// A distribution tree at <tmp>/<name> whose Bin/setup is `setup`.
  std::string MakeTree(const std::string& name, const std::string& setup) {
    std::string tree = tmp_ / name;
    EXPECT_EQ(RunCommand("mkdir -p " + Quote(tree + "/Bin") + " " + Quote(tree + "/Lib")).status,
              0);
    EXPECT_TRUE(WriteFile(tree + "/Bin/setup", setup, 0755));
    EXPECT_EQ(RunCommand("head -c 400000 /dev/urandom > " + Quote(tree + "/Lib/noise")).status, 0);
    return tree;
  }

  /// Packs `tree` into <tmp>/image with `extra` options.
  std::string Pack(const std::string& tree, const std::string& extra = "") {
    std::string image = tmp_ / "image";
    RunResult r = RunCommand("SERVINST_BUILD_DIR=" + Quote(SERVINST_BINARY_DIR) + " " +
                             Quote(std::string(SERVINST_SOURCE_DIR) + "/packaging/mkimage") +
                             " --output " + Quote(image) + " --tree " + Quote(tree) + " " + extra);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(chmod(tmp_.path().c_str(), 0711), 0);
    return image;
  }

  /// Lays out the attacker's own tree and helper in its folder: each leaves
  /// the marker when run.
  void PlantAttackersPrograms() {
    const std::string mark = "#!/bin/sh\ntouch " + Quote(marker_) + "\n";
    ASSERT_EQ(RunCommand(AsUser("mkdir -p evil/Bin && printf '%s' " + Quote(mark) +
                                " > evil/Bin/setup && chmod 755 evil/Bin/setup && printf '%s' " +
                                Quote(mark + "exec bzip2 \"$@\"\n") +
                                " > evilhelper && chmod 755 evilhelper"))
                  .status,
              0);
  }

  TempDir tmp_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string home_;
  std::string marker_;
};

TEST_F(HostileTest, SwappingTheTreeOrTheHelperNeverRunsTheAttackersProgram) {
  std::string image = Pack(MakeTree("dist", "#!/bin/sh\necho \"legit in $(pwd)\"\n"));
  PlantAttackersPrograms();
  // The other user renames ./cvsetup away and puts a link to its own tree in
  // its place, and keeps its own program at the helper's old name.
  const pid_t attacker = StartCommand(
      AsUser("i=0; while [ ! -e stop ]; do i=$((i+1)); "
             "if [ -d cvsetup ] && [ ! -L cvsetup ]; then mv cvsetup moved.$i 2>/dev/null; fi; "
             "[ -e cvsetup ] || ln -s evil cvsetup 2>/dev/null; "
             "cp evilhelper xxextract.new 2>/dev/null && mv -f xxextract.new xxextract.tmp; "
             "mkdir -p cvsetup/Bin 2>/dev/null; done"),
      true);
  int installed = 0;
  int refused = 0;
  constexpr int kAttempts = 60;
  for (int i = 0; i < kAttempts; ++i) {
    RunResult r = RunCommand(Quote(image) + " -s", home_);
    if (r.status == 0) {
      ++installed;
      EXPECT_EQ(r.out.rfind("legit in " + home_ + "/", 0), 0u) << r.out;
    } else {
      ++refused;
      EXPECT_EQ(r.status, 255) << r.out << r.err;
      EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    }
    ASSERT_FALSE(Exists(marker_)) << "attempt " << i << ": the attacker's program ran\n" << r.err;
  }
  ASSERT_TRUE(WriteFile(home_ + "/stop", ""));
  EndGroup(attacker);
  // Each run that lost its extraction directory's name still ran its own tree.
  const int displaced = std::stoi(RunCommand("ls -d moved.* 2>/dev/null | wc -l", home_).out);
  std::printf("%d attempts: %d installed, %d refused, %d trees renamed by the attacker\n",
              kAttempts, installed, refused, displaced);
  EXPECT_GT(installed, 0);
  EXPECT_GT(displaced, 0) << "the race never struck";
  EXPECT_FALSE(Exists(marker_));
}

TEST_F(HostileTest, UnpackedTreeStaysPrivateWhileTheInstallerRuns) {
  // The archive holds a world-writable folder and its root is 0755.
  std::string tree = MakeTree("dist",
                              "#!/bin/sh\n"
                              "stat -c 'root=%a %u' . && stat -c 'logs=%a' Logs\n"
                              "touch ../started\n"
                              "while [ ! -e ../go ]; do sleep 0.02; done\n"
                              "ls -A Logs\n");
  ASSERT_EQ(mkdir((tree + "/Logs").c_str(), 0777), 0);
  ASSERT_EQ(chmod((tree + "/Logs").c_str(), 0777), 0);
  ASSERT_EQ(chmod(tree.c_str(), 0755), 0);
  // A world-writable folder is what the packer refuses unless asked.
  std::string image = Pack(tree, "--allow-world-writable");
  const pid_t run = StartCommand(
      "cd " + Quote(home_) + " && exec " + Quote(image) + " -s >" + Quote(tmp_ / "out") + " 2>&1",
      true);
  ASSERT_TRUE(AwaitFile(home_ + "/started")) << ReadFile(tmp_ / "out");
  for (std::string attempt : {"touch cvsetup/Logs/rootsh", "mkdir cvsetup/planted", "ls cvsetup",
                              "cp evil/Bin/setup cvsetup/Bin/setup"}) {
    EXPECT_NE(RunCommand(AsUser(attempt + " 2>/dev/null")).status, 0) << attempt;
  }
  ASSERT_TRUE(WriteFile(home_ + "/go", ""));
  int status = 0;
  ASSERT_EQ(waitpid(run, &status, 0), run);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(tmp_ / "out");
  EXPECT_EQ(ReadFile(tmp_ / "out"), "root=700 0\nlogs=777\n");
}

TEST_F(HostileTest, AnotherUsersLockIsNamedAndChangesNothing) {
  std::string image = Pack(MakeTree("dist", "#!/bin/sh\necho legit\n"));
  // A lock on the folder itself is no lock of the image's.
  pid_t holder = StartCommand(AsUser("exec flock -n . -c 'touch held-dir; sleep 60'"), true);
  ASSERT_TRUE(AwaitFile(home_ + "/held-dir"));
  RunResult r = RunCommand(Quote(image) + " -s", home_);
  EndGroup(holder);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "legit\n");

  // The image's lock file, made and held by the other user.
  holder = StartCommand(AsUser("exec flock -n cvsetup.lock -c 'touch held-file; sleep 60'"), true);
  ASSERT_TRUE(AwaitFile(home_ + "/held-file"));
  const std::string before = testutil::TreeState(home_);
  r = RunCommand(Quote(image) + " -s", home_);
  const std::string held = testutil::TreeState(home_);
  EndGroup(holder);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  const std::string busy = std::string(
                               "Error: another installation is running in this "
                               "directory (by user ") +
                           kUser + ", process ";
  EXPECT_EQ(r.err.rfind(busy, 0), 0u) << r.err;
  EXPECT_EQ(held, before) << "the refused run changed nothing";

  // Left behind by that user, it is still not the image's to use.
  r = RunCommand(Quote(image) + " -s", home_);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, std::string("Error: the lock file cvsetup.lock belongs to user ") + kUser +
                       ": run the image from another directory or give --unpack-dir DIR\n");
  EXPECT_EQ(testutil::TreeState(home_), before);

  // The way out that the message names.
  const std::string own = tmp_ / "own";
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  r = RunCommand(Quote(image) + " -s --unpack-dir " + Quote(own), home_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "legit\n");
  EXPECT_EQ(testutil::TreeState(home_), before);
}

}  // namespace
