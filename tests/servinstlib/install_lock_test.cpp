// The install directory's lock file: made by the locker itself, never
// through a link, refused when it is not a plain file of the locker's own,
// and its holder named.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "servinstlib/install_dir.h"
#include "testutil.h"

namespace {

using namespace testutil;

TEST(InstallLock, HeldOnceNamedAndRemovedAtTheEnd) {
  TempDir tmp;
  const std::string lock = tmp / installdir::kLockName;
  installdir::LockHolder holder;
  std::string err;
  const int fd = installdir::LockInstallDir(tmp.path(), &holder, &err);
  ASSERT_GE(fd, 0) << err;
  struct stat st {};
  ASSERT_EQ(lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());

  // A second locker (another open of the file) is told who holds it.
  EXPECT_EQ(installdir::LockInstallDir(tmp.path(), &holder, &err), -1);
  EXPECT_EQ(err, "another installation is running in " + tmp.path());
  EXPECT_EQ(holder.pid, getpid());
  if (geteuid() == 0) {
    EXPECT_EQ(holder.user, "root");
  }

  installdir::UnlockInstallDir(tmp.path(), fd);
  EXPECT_FALSE(Exists(lock));
  const int again = installdir::LockInstallDir(tmp.path(), &holder, &err);
  EXPECT_GE(again, 0) << err;
  installdir::UnlockInstallDir(tmp.path(), again);
}

TEST(InstallLock, WhatOthersCouldHoldOrRedirectIsNeverUsed) {
  TempDir tmp;
  const std::string lock = tmp / installdir::kLockName;
  installdir::LockHolder holder;
  std::string err;

  // A link is neither followed nor used: its target stays as it is.
  ASSERT_TRUE(WriteFile(tmp / "target", "not a lock\n", 0644));
  ASSERT_EQ(symlink("target", lock.c_str()), 0);
  EXPECT_EQ(installdir::LockInstallDir(tmp.path(), &holder, &err), -1);
  EXPECT_NE(err.find("cannot create the lock file " + lock), std::string::npos) << err;
  EXPECT_EQ(ReadFile(tmp / "target"), "not a lock\n");
  ASSERT_EQ(unlink(lock.c_str()), 0);

  // A pipe there does not hang the locker.
  ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
  EXPECT_EQ(installdir::LockInstallDir(tmp.path(), &holder, &err), -1);
  EXPECT_NE(err.find("is not a plain file"), std::string::npos) << err;
  ASSERT_EQ(unlink(lock.c_str()), 0);

  // A file of ours that others may open is replaced by a private one.
  ASSERT_TRUE(WriteFile(lock, "", 0644));
  ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
  struct stat before {};
  ASSERT_EQ(stat(lock.c_str(), &before), 0);
  const int fd = installdir::LockInstallDir(tmp.path(), &holder, &err);
  ASSERT_GE(fd, 0) << err;
  struct stat after {};
  ASSERT_EQ(stat(lock.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  installdir::UnlockInstallDir(tmp.path(), fd);
}

}  // namespace
