// The lock file that the first stage and the installer share: made private
// whatever the umask, never through a link, another user's refused and named,
// a file others could open replaced, the name checked after locking, and the
// holder named.
#include "base/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testutil.h"

namespace {

using servinst::LockFileOptions;
using servinst::LockHolder;
using servinst::LockRefusal;
using testutil::Exists;
using testutil::Quote;
using testutil::ReadFile;
using testutil::RunCommand;
using testutil::TempDir;
using testutil::WriteFile;

constexpr const char kName[] = "run.lock";
/// A second local user, made when missing, for another user's lock file.
constexpr const char kOtherUser[] = "servinst-other";

/// A folder for lock files, open as a descriptor.
class LockDir {
 public:
  LockDir() : fd_(open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~LockDir() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  std::string operator/(const std::string& rel) const { return tmp_ / rel; }
  const std::string& path() const { return tmp_.path(); }

 private:
  TempDir tmp_;
  int fd_;
};

/// The inode at `path`, not following a link; 0 when there is nothing.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

/// True when `fd` is the file that `path` names.
bool IsFileAt(int fd, const std::string& path) {
  struct stat opened {};
  return fstat(fd, &opened) == 0 && InodeOf(path) == opened.st_ino;
}

TEST(LockFile, MadePrivateHeldOnceAndRemovedAtTheEnd) {
  LockDir dir;
  const mode_t mask = umask(0);  // a mask that would leave the file open to all
  int fd = -1;
  LockHolder holder;
  std::string err;
  const bool taken = servinst::TakeLockFile(dir.fd(), kName, {}, &fd, &holder, &err);
  umask(mask);
  ASSERT_TRUE(taken) << err;
  struct stat st {};
  ASSERT_EQ(lstat((dir / kName).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_TRUE(IsFileAt(fd, dir / kName));
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  // A second taker (another open of the file) is told who holds it.
  int second = -1;
  EXPECT_FALSE(servinst::TakeLockFile(dir.fd(), kName, {}, &second, &holder, &err));
  EXPECT_EQ(second, -1);
  EXPECT_EQ(holder.refusal, LockRefusal::kBusy);
  EXPECT_EQ(holder.pid, getpid());
  EXPECT_TRUE(holder.uidKnown);
  EXPECT_EQ(holder.uid, getuid());
  if (getuid() == 0) {
    EXPECT_EQ(holder.user, "root");
  }
  EXPECT_TRUE(servinst::ProcessHasOpen(getpid(), dir / kName));

  EXPECT_TRUE(servinst::ReleaseLockFile(dir.fd(), kName, fd, &err)) << err;
  EXPECT_FALSE(Exists(dir / kName));
  ASSERT_TRUE(WriteFile(dir / "other", ""));
  EXPECT_FALSE(servinst::ProcessHasOpen(getpid(), dir / "other"));
  ASSERT_TRUE(servinst::TakeLockFile(dir.fd(), kName, {}, &fd, &holder, &err)) << err;
  EXPECT_EQ(holder.refusal, LockRefusal::kNone);
  EXPECT_TRUE(servinst::ReleaseLockFile(dir.fd(), kName, fd, &err)) << err;
}

TEST(LockFile, WhatOthersCouldHoldOrRedirectIsNeverUsed) {
  const struct {
    const char* what;
    const char* make;  ///< shell command run in the folder to put it there
    bool taken;        ///< the lock is then taken on a new private file
    LockRefusal refusal;
    const char* message;  ///< in the reason when refused
  } cases[] = {
      {"a link", "ln -s target run.lock", false, LockRefusal::kFailed,
       "cannot create the lock file LABEL ("},
      {"a dangling link", "ln -s missing run.lock", false, LockRefusal::kFailed,
       "cannot create the lock file LABEL ("},
      {"a pipe, which must not hang the taker", "mkfifo -m 600 run.lock", false,
       LockRefusal::kNotPlain, "the lock file LABEL is not a plain file"},
      {"a folder", "mkdir -m 700 run.lock", false, LockRefusal::kNotPlain,
       "the lock file LABEL is not a plain file"},
      {"an own file others can read", "touch run.lock && chmod 644 run.lock", true,
       LockRefusal::kNone, ""},
      {"an own file others can write", "touch run.lock && chmod 602 run.lock", true,
       LockRefusal::kNone, ""},
      {"an own file with a second name", "touch run.lock && chmod 600 run.lock && ln run.lock twin",
       true, LockRefusal::kNone, ""},
  };
  for (const auto& c : cases) {
    LockDir dir;
    ASSERT_TRUE(WriteFile(dir / "target", "not a lock\n", 0644));
    ASSERT_EQ(RunCommand(c.make, dir.path()).status, 0) << c.what;
    const ino_t before = InodeOf(dir / kName);
    // Held open, the file found there keeps its inode number, which a file
    // made afresh could otherwise be given again.
    const int found = open((dir / kName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    LockFileOptions options;
    options.label = "LABEL";
    int fd = -1;
    LockHolder holder;
    std::string err;
    EXPECT_EQ(servinst::TakeLockFile(dir.fd(), kName, options, &fd, &holder, &err), c.taken)
        << c.what << ": " << err;
    EXPECT_EQ(holder.refusal, c.refusal) << c.what;
    EXPECT_EQ(ReadFile(dir / "target"), "not a lock\n") << c.what;
    if (!c.taken) {
      EXPECT_EQ(fd, -1) << c.what;
      EXPECT_EQ(err.rfind(c.message, 0), 0u) << c.what << ": " << err;
      EXPECT_EQ(InodeOf(dir / kName), before) << c.what << ": left as it was";
      if (found >= 0) close(found);
      continue;
    }
    struct stat st {};
    ASSERT_EQ(lstat((dir / kName).c_str(), &st), 0) << c.what;
    EXPECT_NE(st.st_ino, before) << c.what << ": made afresh";
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
    EXPECT_EQ(st.st_nlink, 1u) << c.what;
    EXPECT_TRUE(IsFileAt(fd, dir / kName)) << c.what;
    servinst::ReleaseLockFile(dir.fd(), kName, fd, &err);
    if (found >= 0) close(found);
  }
}

TEST(LockFile, TheNameIsCheckedAgainAfterLocking) {
  // The run holding the lock removes its file and then lets go, as a run
  // does when it ends: a waiting taker that locks the removed file must make
  // a new one, or a third run would find the name free.
  LockDir dir;
  int held = -1;
  LockHolder holder;
  std::string err;
  ASSERT_TRUE(servinst::TakeLockFile(dir.fd(), kName, {}, &held, &holder, &err)) << err;
  const pid_t ending = fork();
  if (ending == 0) {
    usleep(300 * 1000);
    std::string ignored;
    _exit(servinst::ReleaseLockFile(dir.fd(), kName, held, &ignored) ? 0 : 1);
  }
  ASSERT_GT(ending, 0);
  close(held);  // the lock stays with the child's copy

  // Without waiting it is held.
  int fd = -1;
  EXPECT_FALSE(servinst::TakeLockFile(dir.fd(), kName, {}, &fd, &holder, &err));
  EXPECT_EQ(holder.refusal, LockRefusal::kBusy);
  EXPECT_GT(holder.pid, 0);

  LockFileOptions patient;
  patient.busyTries = 60;  // three seconds
  const bool taken = servinst::TakeLockFile(dir.fd(), kName, patient, &fd, &holder, &err);
  int status = -1;
  waitpid(ending, &status, 0);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(taken) << err;
  EXPECT_TRUE(IsFileAt(fd, dir / kName)) << "the lock is on the file the name has";
  servinst::ReleaseLockFile(dir.fd(), kName, fd, &err);
}

TEST(LockFile, ALeftoverIsRemovedOnlyWhenFreeAndOwn) {
  LockDir dir;
  EXPECT_TRUE(servinst::RemoveFreeLockFile(dir.fd(), kName, 1, 10)) << "nothing there";

  ASSERT_TRUE(WriteFile(dir / kName, "", 0600));
  EXPECT_TRUE(servinst::RemoveFreeLockFile(dir.fd(), kName, 1, 10));
  EXPECT_FALSE(Exists(dir / kName));

  int held = -1;
  LockHolder holder;
  std::string err;
  ASSERT_TRUE(servinst::TakeLockFile(dir.fd(), kName, {}, &held, &holder, &err)) << err;
  EXPECT_FALSE(servinst::RemoveFreeLockFile(dir.fd(), kName, 3, 10));
  EXPECT_TRUE(Exists(dir / kName)) << "a held lock stays";
  // Freed while the remover still looks.
  std::thread release([&]() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close(held);
  });
  EXPECT_TRUE(servinst::RemoveFreeLockFile(dir.fd(), kName, 100, 10));
  release.join();
  EXPECT_FALSE(Exists(dir / kName));

  ASSERT_EQ(symlink("target", (dir / kName).c_str()), 0);
  EXPECT_FALSE(servinst::RemoveFreeLockFile(dir.fd(), kName, 1, 10));
  EXPECT_TRUE(Exists(dir / kName)) << "a link is no lock file";
}

/// Another local user, made when missing; null without root.
const struct passwd* OtherUser() {
  if (geteuid() != 0) return nullptr;
  if (getpwnam(kOtherUser) == nullptr &&
      RunCommand(std::string("useradd -M -N -s /usr/sbin/nologin ") + kOtherUser).status != 0) {
    return nullptr;
  }
  return getpwnam(kOtherUser);
}

TEST(LockFile, AnotherUsersFileIsRefusedWithItsOwnerAndHolder) {
  const struct passwd* found = OtherUser();
  if (found == nullptr) GTEST_SKIP() << "a second user needs root";
  const struct passwd other = *found;
  LockDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(dir / kName, "theirs\n", 0600));
  ASSERT_EQ(chown((dir / kName).c_str(), other.pw_uid, other.pw_gid), 0);

  int fd = -1;
  LockHolder holder;
  std::string err;
  EXPECT_FALSE(servinst::TakeLockFile(dir.fd(), kName, {}, &fd, &holder, &err));
  EXPECT_EQ(holder.refusal, LockRefusal::kForeign);
  EXPECT_EQ(holder.owner, other.pw_uid);
  EXPECT_EQ(holder.ownerName, kOtherUser);
  EXPECT_EQ(holder.pid, 0) << "no one holds it";
  EXPECT_EQ(err, std::string("the lock file run.lock belongs to user ") + kOtherUser);
  EXPECT_EQ(ReadFile(dir / kName), "theirs\n");
  EXPECT_FALSE(servinst::RemoveFreeLockFile(dir.fd(), kName, 1, 10));
  EXPECT_TRUE(Exists(dir / kName)) << "another user's file is not removed";

  // Held by a process of that user: the holder is named too. (It waits for
  // the lock, which the look below holds for a moment.)
  const pid_t holding = fork();
  if (holding == 0) {
    setpgid(0, 0);  // flock's command, which shares the lock, ends with it
    const std::string uid = "--reuid=" + std::to_string(other.pw_uid);
    const std::string gid = "--regid=" + std::to_string(other.pw_gid);
    const std::string file = dir / kName;
    execl("/usr/bin/setpriv", "setpriv", uid.c_str(), gid.c_str(), "--clear-groups", "flock",
          file.c_str(), "-c", "sleep 60", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(holding, 0);
  bool locked = false;
  for (int i = 0; i < 200 && !locked; ++i) {
    locked = RunCommand("flock -n " + Quote(dir / kName) + " true").status != 0;
    if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(locked);
  EXPECT_FALSE(servinst::TakeLockFile(dir.fd(), kName, {}, &fd, &holder, &err));
  kill(-holding, SIGKILL);
  waitpid(holding, nullptr, 0);
  EXPECT_EQ(holder.refusal, LockRefusal::kForeign);
  EXPECT_EQ(holder.pid, holding);
  EXPECT_TRUE(holder.uidKnown);
  EXPECT_EQ(holder.uid, other.pw_uid);
  EXPECT_EQ(holder.user, kOtherUser);
  EXPECT_EQ(ReadFile(dir / kName), "theirs\n");
}

}  // namespace
