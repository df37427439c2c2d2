// The install directory's lock: a lock file the installer makes itself, so
// another local user can neither block an install nor pass for one; a run
// refused by the lock changes nothing and leaves the running run's log alone.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_util.h"
#include "testutil.h"

namespace {

using e2e::ImageRun;
using namespace testutil;

/// A second local user for the attacker's part, made when missing.
constexpr const char kOtherUser[] = "servinst-other";

/// A command run as `user` in a process group of its own, ended (the whole
/// group) on destruction.
class AsUser {
 public:
  AsUser(const struct passwd& user, const std::string& command)
      : pid_(StartCommand("exec setpriv --reuid=" + std::to_string(user.pw_uid) +
                              " --regid=" + std::to_string(user.pw_gid) + " --clear-groups sh -c " +
                              Quote(command),
                          true)) {}
  ~AsUser() { EndGroup(pid_); }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;

 private:
  pid_t pid_ = -1;
};

/// True once `path` is there and locked by someone, waiting up to ten
/// seconds. (The look never makes the file: the holder must; and the holder
/// waits for its lock, which the look holds for a moment.)
bool LockedWithin(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    if (Exists(path) && RunCommand("flock -n " + Quote(path) + " true").status != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class InstallLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a second user needs root";
    if (getpwnam(kOtherUser) == nullptr) {
      ASSERT_EQ(RunCommand(std::string("useradd -M -N -s /usr/sbin/nologin ") + kOtherUser).status,
                0);
    }
    other_ = *getpwnam(kOtherUser);
    start_ = tmp_ / "start";
    srv_ = tmp_ / "srv";
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
    ASSERT_EQ(RunCommand("mkdir -p " + Quote(start_)).status, 0);
    ASSERT_TRUE(WriteFile(start_ + "/setup.ini",
                          e2e::ConfigWithPorts("AdminPassword=adm-pw\nEncoderPassword=enc-pw\n")));
    RunResult r = Install(start_, "");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  RunResult Install(const std::string& where, const std::string& options) {
    // Every run after the first is a full reinstall: the same settings again
    // would otherwise change nothing.
    return RunCommand(
        Quote(e2e::Image()) + " -s --reinstall -d " + Quote(srv_) + " -cfg setup.ini " + options,
        where);
  }

  TempDir tmp_;
  struct passwd other_ {};
  std::string start_;
  std::string srv_;
};

TEST_F(InstallLockTest, AnotherUsersLockOnTheFolderBlocksNothing) {
  AsUser holder(other_, "exec flock " + Quote(srv_) + " -c 'sleep 60'");
  ASSERT_TRUE(LockedWithin(srv_));
  RunResult r = Install(start_, "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(Exists(srv_ + "/vxserver.cfg.old"));
  EXPECT_FALSE(Exists(srv_ + "/.setup-lock")) << "the run leaves no lock file behind";
}

TEST_F(InstallLockTest, ALockFileOfAnotherUserIsRefusedWithItsHoldersName) {
  // The install directory belongs to the other user, who makes the lock
  // file and holds it.
  ASSERT_EQ(chown(srv_.c_str(), other_.pw_uid, other_.pw_gid), 0);
  const std::string lock = srv_ + "/.setup-lock";
  AsUser holder(other_, "exec flock " + Quote(lock) + " -c 'sleep 60'");
  ASSERT_TRUE(LockedWithin(lock));
  const std::string before = TreeState(srv_);
  RunResult r = Install(start_, "");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Error: the lock file " + lock + " belongs to " + kOtherUser +
                       ", not to this installer's user, and process "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(std::string(" of user ") + kOtherUser + " holds it;"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Installation not completed; nothing was changed.\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("restored"), std::string::npos) << r.err;
  EXPECT_EQ(TreeState(srv_), before);
}

TEST_F(InstallLockTest, ARefusedRunLeavesTheRunningInstallsLogAlone) {
  const std::string shared = tmp_ / "install.log";
  const std::string own = tmp_ / "own.log";
  ASSERT_TRUE(WriteFile(own, "an earlier run's lines\n"));
  ImageRun first(start_, {"-s", "--reinstall", "--log", shared, "-d", srv_, "-cfg", "setup.ini"},
                 "backup");
  ASSERT_TRUE(first.WaitStopped()) << first.Output();
  const std::string running = ReadFile(shared);
  ASSERT_NE(running.find("locked " + srv_ + "\n"), std::string::npos) << running;

  const std::string other = tmp_ / "other";
  ASSERT_EQ(RunCommand("mkdir " + Quote(other) + " && cp setup.ini " + Quote(other), start_).status,
            0);
  for (const std::string& log : {shared, own}) {
    RunResult r = Install(other, "--log " + Quote(log));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Error: another installation is running in " + srv_ + " (process " +
                         std::to_string(first.pid()) + " of user root)"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(ReadFile(shared), running) << "the refused run wrote into the running run's log";
  const std::string refused = ReadFile(own);
  EXPECT_EQ(refused.rfind("an earlier run's lines\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("error: another installation is running in " + srv_), std::string::npos)
      << refused;
  EXPECT_EQ(refused.substr(refused.size() - 15), "status: failed\n") << refused;

  first.Continue();
  EXPECT_EQ(first.Finish(), 0) << first.Output();
  const std::string done = ReadFile(shared);
  EXPECT_EQ(done.compare(0, running.size(), running), 0) << done;
  EXPECT_EQ(done.find("another installation"), std::string::npos) << done;
  EXPECT_EQ(done.substr(done.size() - 17), "status: upgraded\n") << done;
}

}  // namespace
