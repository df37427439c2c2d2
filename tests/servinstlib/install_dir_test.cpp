// Install-directory checks on real folders and links: where a path really
// lies, which directories are refused, and the free-space figure.
#include "servinstlib/install_dir.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testutil.h"

namespace {

using testutil::RunCommand;
using testutil::TempDir;
using testutil::WriteFile;

TEST(InstallDirTest, NormalizeTidiesWithoutTouchingTheDisk) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/opt/vireo", "/opt/vireo"},
      {"/opt//vireo/", "/opt/vireo"},
      {"/opt/./vireo/.", "/opt/vireo"},
      {"/opt/a/../vireo", "/opt/vireo"},
      {"/..", "/"},
      {"/", "/"},
      {"/a/b/../../..", "/"},
      {"/a b/c'd", "/a b/c'd"},
  };
  for (const Case& c : cases) EXPECT_EQ(installdir::Normalize(c.in), c.out) << c.in;
}

TEST(InstallDirTest, ResolveFollowsLinksOfTheExistingPart) {
  TempDir tmp;
  std::string real;
  installdir::Resolve(tmp.path(), &real);  // the temporary folder may itself lie behind a link
  ASSERT_EQ(RunCommand("mkdir -p cvsetup/Bin && ln -s cvsetup link", tmp.path()).status, 0);
  std::string existing;
  EXPECT_EQ(installdir::Resolve(tmp / "link/new/deeper", &existing), real + "/cvsetup/new/deeper");
  EXPECT_EQ(existing, real + "/cvsetup");
  EXPECT_EQ(installdir::Resolve(tmp / "missing/../cvsetup/Bin", &existing), real + "/cvsetup/Bin");
  EXPECT_EQ(existing, real + "/cvsetup/Bin");
  EXPECT_EQ(installdir::Resolve("/", &existing), "/");
}

TEST(InstallDirTest, ProblemRefusesWhatCannotHoldAnInstallation) {
  TempDir tmp;
  ASSERT_EQ(RunCommand("mkdir -p start/cvsetup/Bin srv && ln -s cvsetup start/into && "
                       "ln -s ../srv start/away && echo x > start/file",
                       tmp.path())
                .status,
            0);
  const std::string extraction = tmp / "start/cvsetup";
  struct Case {
    std::string dir;
    const char* says;  ///< part of the problem; empty for none
  };
  const Case cases[] = {
      {tmp / "srv", ""},
      {tmp / "start/new/deeper", ""},
      {tmp / "start/away/inside", ""},
      {tmp / "start", ""},
      {extraction, "lies inside the installer's own extraction directory"},
      {extraction + "/x", "lies inside the installer's own extraction directory"},
      {tmp / "start/into/Bin/../y", "lies inside the installer's own extraction directory"},
      {tmp / "start/cvsetup/../cvsetup", "lies inside the installer's own extraction directory"},
      {tmp / "start/cvsetupx", ""},
      {tmp / "start/file", "start/file is not a directory"},
      {tmp / "start/file/srv", "cannot be created: "},
      {"", "no install directory was given"},
  };
  for (const Case& c : cases) {
    const std::string problem = installdir::Problem(c.dir, extraction);
    if (*c.says == '\0') {
      EXPECT_EQ(problem, "") << c.dir;
    } else {
      EXPECT_NE(problem.find(c.says), std::string::npos) << c.dir << ": " << problem;
    }
  }
}

TEST(InstallDirTest, ProblemRefusesAFolderThatCannotBeWritten) {
  TempDir tmp;
  const std::string locked = tmp / "locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  // Root writes into any folder; a read-only file system stops it too.
  bool mounted = false;
  if (geteuid() == 0) {
    mounted = mount("tmpfs", locked.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
    if (!mounted) GTEST_SKIP() << "no read-only mount for root here";
  }
  const std::string below = installdir::Problem(locked + "/srv", tmp / "cvsetup");
  const std::string itself = installdir::Problem(locked, tmp / "cvsetup");
  if (mounted) umount2(locked.c_str(), MNT_DETACH);
  EXPECT_NE(below.find("is not writable: " + locked), std::string::npos) << below;
  EXPECT_NE(itself.find("is not writable: " + locked), std::string::npos) << itself;
}

TEST(InstallDirTest, RoomProblemComparesWithTheFreeSpace) {
  TempDir tmp;
  EXPECT_EQ(installdir::RoomProblem(tmp / "new/srv", 4096, 10), "");
  const std::string tooBig = installdir::RoomProblem(tmp / "new/srv", 1ULL << 62, 10);
  EXPECT_NE(tooBig.find("not enough free space for " + tmp / "new/srv" + ": about "),
            std::string::npos)
      << tooBig;
  EXPECT_NE(tooBig.find(" kB free"), std::string::npos) << tooBig;
}

}  // namespace
