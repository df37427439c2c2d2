// Putting the distribution in place: moved by rename where the start folder
// and the install directory share a file system, copied elsewhere; both give
// the same tree, with the archive's modes and times, and leave the
// installer's own files behind.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "e2e/e2e_util.h"
#include "testutil.h"

namespace {

using e2e::ImageRun;
using namespace testutil;

TEST(CopyTest, RenameAndCopyGiveTheArchivesTree) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir tmp;
  const std::string start = tmp / "start";
  const std::string other = tmp / "other-fs";
  ASSERT_EQ(RunCommand("mkdir -p " + Quote(start) + " " + Quote(other)).status, 0);
  ASSERT_EQ(mount("tmpfs", other.c_str(), "tmpfs", 0, "size=16m"), 0);
  ASSERT_TRUE(WriteFile(start + "/setup.ini",
                        e2e::ConfigWithPorts("AdminPassword=adm-pw\nEncoderPassword=enc-pw\n")));
  const std::string near = tmp / "srv";
  const std::string far = other + "/srv";
  for (const std::string& dir : {near, far}) {
    RunResult r =
        RunCommand(Quote(e2e::Image()) + " -s -d " + Quote(dir) + " -cfg setup.ini", start);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(Exists(dir + "/Bin/setup")) << "the installer's own program was installed";
  }
  // What the image unpacks, as the packer's tree holds it.
  const std::string tree = std::string(SERVINST_BINARY_DIR) + "/image-tree";
  for (const char* part : {"Content", "Lib", "Plugins", "Logs"}) {
    SCOPED_TRACE(part);
    const std::string packed = TreeState(tree + "/" + part, TreeDetail::kArchived);
    EXPECT_NE(packed, "");
    EXPECT_EQ(TreeState(near + "/" + part, TreeDetail::kArchived), packed);
    EXPECT_EQ(TreeState(far + "/" + part, TreeDetail::kArchived), packed);
  }
  struct stat a {};
  struct stat b {};
  ASSERT_EQ(stat((near + "/Bin/slta").c_str(), &a), 0);
  ASSERT_EQ(stat((far + "/Bin/slta").c_str(), &b), 0);
  EXPECT_EQ(a.st_mode, b.st_mode);
  EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
  EXPECT_EQ(a.st_size, b.st_size);
  umount2(other.c_str(), MNT_DETACH);
}

TEST(CopyTest, AFileThatAppearedDuringTheRunIsNeverInstalled) {
  if (geteuid() != 0) GTEST_SKIP() << "a second user needs root";
  const char* other = "servinst-other";
  if (getpwnam(other) == nullptr) {
    ASSERT_EQ(RunCommand(std::string("useradd -M -N -s /usr/sbin/nologin ") + other).status, 0);
  }
  const struct passwd* user = getpwnam(other);
  ASSERT_NE(user, nullptr);
  TempDir tmp;
  const std::string start = tmp / "start";
  const std::string srv = tmp / "srv";
  ASSERT_EQ(RunCommand("mkdir -p " + Quote(start)).status, 0);
  ASSERT_TRUE(WriteFile(start + "/setup.ini",
                        e2e::ConfigWithPorts("AdminPassword=adm-pw\nEncoderPassword=enc-pw\n")));
  ImageRun run(start, {"-s", "-d", srv, "-cfg", "setup.ini"}, "copy");
  ASSERT_TRUE(run.WaitStopped()) << run.Output();
  // Another user's set-uid program in the unpacked tree, as if planted
  // through a folder anyone may write.
  const std::string planted = start + "/cvsetup/Logs/rootsh";
  ASSERT_TRUE(WriteFile(planted, "#!/bin/sh\nid\n", 0755));
  ASSERT_EQ(chown(planted.c_str(), user->pw_uid, user->pw_gid), 0);
  ASSERT_EQ(chmod(planted.c_str(), 04755), 0);
  run.Continue();
  EXPECT_EQ(run.Finish(), 1) << run.Output();
  EXPECT_NE(run.Output().find("Error: copying the distribution failed: ./cvsetup/Logs/rootsh was "
                              "not unpacked from the archive (it belongs to uid " +
                              std::to_string(user->pw_uid) + ")\n"),
            std::string::npos)
      << run.Output();
  EXPECT_FALSE(Exists(srv)) << TreeState(srv);
}

}  // namespace
