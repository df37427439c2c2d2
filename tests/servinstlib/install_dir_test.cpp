// Install-directory checks on real folders and links: where a path really
// lies, which directories are refused, and the free-space figure.
#include "servinstlib/install_dir.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testutil.h"

namespace {

using namespace testutil;

// Normalize works on the text alone: none of these paths needs to exist.
TEST(InstallDirTest, NormalizeTidiesWithoutTouchingTheDisk) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A ".." at the root stays at the root, so "/a/b/../../.." ends at "/", and spaces and quotes
  // pass through unchanged.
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

// Resolve returns the real form of the whole path and writes to its second argument the deepest
// part that exists.
TEST(InstallDirTest, ResolveFollowsLinksOfTheExistingPart) {
  TempDir tmp;
  std::string real;
  installdir::Resolve(tmp.path(), &real);  // the temporary folder may itself lie behind a link
  ASSERT_EQ(RunCommand("mkdir -p cvsetup/Bin && ln -s cvsetup link", tmp.path()).status, 0);
  std::string existing;
  // "link" leads to cvsetup; new/deeper do not exist and are appended as written, so the existing
  // part stops at cvsetup.
  EXPECT_EQ(installdir::Resolve(tmp / "link/new/deeper", &existing), real + "/cvsetup/new/deeper");
  EXPECT_EQ(existing, real + "/cvsetup");
  // "missing" does not exist, but ".." still cancels it, and the rest exists, so the result and
  // the existing part are the same.
  EXPECT_EQ(installdir::Resolve(tmp / "missing/../cvsetup/Bin", &existing), real + "/cvsetup/Bin");
  EXPECT_EQ(existing, real + "/cvsetup/Bin");
  EXPECT_EQ(installdir::Resolve("/", &existing), "/");

  // A link whose target is missing is followed all the same, and ".." goes
  // up from where a link led, as the kernel walks the path.
  ASSERT_EQ(RunCommand("ln -s cvsetup/missing dangling && mkdir -p far/away && "
                       "ln -s far/away up && ln -s loop1 loop2 && ln -s loop2 loop1",
                       tmp.path())
                .status,
            0);
  // The link's target is reported even though it is missing, while the existing part is its
  // parent, cvsetup.
  EXPECT_EQ(installdir::Resolve(tmp / "dangling", &existing), real + "/cvsetup/missing");
  EXPECT_EQ(existing, real + "/cvsetup");
  EXPECT_EQ(installdir::Resolve(tmp / "dangling/deeper", &existing),
            real + "/cvsetup/missing/deeper");
  // "up" leads to far/away, so ".." goes to far and not back to the temporary folder.
  EXPECT_EQ(installdir::Resolve(tmp / "up/../x", &existing), real + "/far/x");
  EXPECT_EQ(existing, real + "/far");
  // A loop of links ends the walk at the link.
  EXPECT_EQ(installdir::Resolve(tmp / "loop1/x", &existing), real + "/loop1/x");
  // The existing part stops at the first link of the loop.
  EXPECT_EQ(existing, real + "/loop1");
}

// Problem returns an empty text for an acceptable folder and a reason otherwise. The extraction
// folder is refused however the path reaches it, whether directly, through a link, through ".." or
// through a dangling link into it.
TEST(InstallDirTest, ProblemRefusesWhatCannotHoldAnInstallation) {
  TempDir tmp;
  ASSERT_EQ(RunCommand("mkdir -p start/cvsetup/Bin srv && ln -s cvsetup start/into && "
                       "ln -s ../srv start/away && echo x > start/file && "
                       "ln -s cvsetup/later start/dangling && ln -s /proc start/kernel && "
                       "ln -s loop start/loop && ln -s ../srv/new start/nowhere",
                       tmp.path())
                .status,
            0);
  const std::string extraction = tmp / "start/cvsetup";
  struct Case {
    std::string dir;
    std::string says;  ///< part of the problem; empty for none
  };
  // "start/cvsetupx" and "/devices-are-not-dev" share only a string prefix with a refused folder
  // and are accepted, so the check goes by whole path components.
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
      {"srv", "the install directory srv is not an absolute path"},
      {tmp / "start/dangling", "lies inside the installer's own extraction directory"},
      {tmp / "start/dangling/x", "lies inside the installer's own extraction directory"},
      {"/proc/nope", "/proc is not a place to install"},
      {"/proc", "/proc is not a place to install"},
      {tmp / "start/kernel/x", "/proc is not a place to install"},
      {"/sys/kernel/vireo", "/sys is not a place to install"},
      {"/dev/shm/vireo", "/dev is not a place to install"},
      {"/devices-are-not-dev/srv", ""},
      {tmp / "start/loop/srv", "cannot be created: " + tmp / "start/loop (Too many levels"},
      {tmp / "start/nowhere/x",
       "cannot be created: " + tmp / "start/nowhere is a link to ../srv/new, which does not exist"},
      {tmp / "start/nowhere", "is a link to ../srv/new, which does not exist"},
  };
  for (const Case& c : cases) {
    // Each case checks only that the expected words appear somewhere in the reason.
    const std::string problem = installdir::Problem(c.dir, extraction);
    if (c.says.empty()) {
      EXPECT_EQ(problem, "") << c.dir;
    } else {
      EXPECT_NE(problem.find(c.says), std::string::npos) << c.dir << ": " << problem;
    }
  }
}

/// What Problem says of `dir` when asked by a process of user `uid`.
std::string ProblemAs(uid_t uid, const std::string& dir, const std::string& extraction) {
  // The group is changed before the user because, once the process is no longer root, setgid would
  // be refused.
  const RunResult r = RunInChild([&] {
    if (setgid(uid) != 0 || setuid(uid) != 0) return 1;
    const std::string problem = installdir::Problem(dir, extraction);
    // An empty answer writes zero bytes, which equals its size, so "no problem" comes back as an
    // empty output with status 0.
    return std::fwrite(problem.data(), 1, problem.size(), stdout) == problem.size() ? 0 : 1;
  });
  return r.status == 0 ? r.out : "child failed";
}

TEST(InstallDirTest, ProblemRefusesAFolderThatCannotBeWritten) {
  TempDir tmp;
  const std::string locked = tmp / "locked";
  // The folder is 0555, so only root can create anything in it. The temporary folder is made 0755
  // so another user can pass through it.
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  // Without root the caller itself cannot write into the locked folder, so that check runs
  // directly; the user switch and mounts are skipped.
  if (geteuid() != 0) {
    EXPECT_NE(
        installdir::Problem(locked + "/srv", tmp / "cvsetup").find("is not writable: " + locked),
        std::string::npos);
    GTEST_SKIP() << "the mounts below need root";
  }
  // A user other than root, who may not write into the folder.
  const uid_t nobody = 65534;
  // For a missing folder below the locked one, the reason names the locked folder, the nearest one
  // that exists.
  const std::string below = ProblemAs(nobody, locked + "/srv", tmp / "cvsetup");
  EXPECT_NE(below.find("the install directory " + locked + "/srv is not writable: " + locked +
                       " (Permission denied)"),
            std::string::npos)
      << below;
  // Here the nearest existing folder is the temporary folder itself, which the other user may not
  // write into.
  EXPECT_EQ(ProblemAs(nobody, tmp / "srv", tmp / "cvsetup"),
            "the install directory " + tmp / "srv" + " is not writable: " + tmp.path() +
                " (Permission denied)");

  // Root writes into any folder: the mount options stop it.
  struct Mount {
    const char* name;
    const char* type;
    unsigned long flags;
    std::string says;  ///< after the directory's name
  };
  // A plain tmpfs is the control case that must be accepted.
  const Mount mounts[] = {
      {"ro", "tmpfs", MS_RDONLY, " is on a read-only file system"},
      {"noexec", "tmpfs", MS_NOEXEC,
       " is on a file system mounted noexec, where the server's programs cannot run"},
      {"proc", "proc", 0, " is on the kernel's proc file system, not a place to install"},
      {"plain", "tmpfs", 0, ""},
  };
  for (const Mount& m : mounts) {
    const std::string at = tmp / m.name;
    ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
    // A failed mount is recorded, and the loop moves on to the next file system.
    if (mount(m.type, at.c_str(), m.type, m.flags, nullptr) != 0) {
      ADD_FAILURE() << "cannot mount " << m.type << " at " << at;
      continue;
    }
    const std::string itself = installdir::Problem(at, tmp / "cvsetup");
    // The deeper path does not exist, so it is judged by the mounted folder it would be created
    // in.
    const std::string deeper = installdir::Problem(at + "/a/b", tmp / "cvsetup");
    // Both answers are taken before the lazy unmount, so they describe the mounted file system,
    // and the folder is left plain afterwards.
    umount2(at.c_str(), MNT_DETACH);
    EXPECT_EQ(itself, m.says.empty() ? "" : at + m.says) << m.name;
    EXPECT_EQ(deeper, m.says.empty() ? "" : at + "/a/b" + m.says) << m.name;
  }
}

TEST(InstallDirTest, RoomProblemComparesWithTheFreeSpace) {
  TempDir tmp;
  EXPECT_EQ(installdir::RoomProblem(tmp / "new/srv", 4096, 10), "");
  // 2^62 bytes is more than any real disk holds, so the free space must fall short.
  const std::string tooBig = installdir::RoomProblem(tmp / "new/srv", 1ULL << 62, 10);
  EXPECT_NE(tooBig.find("not enough free space for " + tmp / "new/srv" + ": about "),
            std::string::npos)
      << tooBig;
  EXPECT_NE(tooBig.find(" kB free"), std::string::npos) << tooBig;
}

}  // namespace
