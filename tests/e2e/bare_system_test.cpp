// The image on machines that have little: a root holding only /bin/sh, tar,
// rm and the libraries those load; and a disk that fills up
// during extraction. Both need root and are skipped without it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "testutil.h"

namespace {

using namespace testutil;

// The sample distribution's image, built into the build directory; the minimal-root and no-room
// tests both run it.
const std::string kImage = std::string(SERVINST_BINARY_DIR) + "/vireo-install.bin";
const std::string kSetup = std::string(SERVINST_BINARY_DIR) + "/installer/setup";

// Both the stub and setup must run on a machine without a dynamic loader or any shared library.
TEST(BareSystemTest, StubAndSetupNeedNoSharedLibrary) {
  if (SERVINST_SANITIZED) GTEST_SKIP() << "sanitized programs load their runtime";
  const std::string programs[] = {std::string(SERVINST_BINARY_DIR) + "/stub", kSetup};
  for (const std::string& program : programs) {
    // Linked statically: no loader, no library, whatever the machine has.
    RunResult r = RunCommand("readelf -dl " + Quote(program));
    ASSERT_EQ(r.status, 0) << program;
    // A NEEDED entry in the dynamic section names a shared library the program would load.
    EXPECT_EQ(r.out.find("NEEDED"), std::string::npos) << program << ":\n" << r.out;
    // An INTERP program header names the dynamic loader, which a static program does not have.
    EXPECT_EQ(r.out.find("INTERP"), std::string::npos) << program << ":\n" << r.out;
  }
}

TEST(BareSystemTest, SilentInstallInAMinimalRoot) {
  // geteuid is checked first, because chroot and mknod fail for other users.
  if (geteuid() != 0) GTEST_SKIP() << "building a chroot needs root";
  if (SERVINST_SANITIZED) GTEST_SKIP() << "sanitized programs load their runtime";
  TempDir tmp;
  const std::string root = tmp / "root";
  // /bin/sh, tar and rm, each with the libraries it loads, and nothing else:
  // the image brings its stub, its helper and setup, all static.
  const std::string build =
      "set -e\n"
      "R=" +
      Quote(root) +
      "\n"
      "mkdir -p \"$R/bin\" \"$R/dev\" \"$R/work\"\n"
      "for p in sh tar rm; do\n"
      "  src=$(command -v $p); real=$(readlink -f \"$src\")\n"
      "  mkdir -p \"$R$(dirname \"$src\")\"\n"
      "  cp \"$real\" \"$R$src\"\n"
      "  [ -e \"$R/bin/$p\" ] || cp \"$real\" \"$R/bin/$p\"\n"
      "  for lib in $(ldd \"$real\" | grep -o '/[^ ]*'); do\n"
      "    mkdir -p \"$R$(dirname \"$lib\")\"; cp -L \"$lib\" \"$R$lib\"\n"
      "  done\n"
      "done\n"
      "mknod -m 666 \"$R/dev/null\" c 1 3\n";
  RunResult made = RunCommand(build);
  // A host without ldd, mknod or the tools gives no root to test in, so this skips rather than
  // fails.
  if (made.status != 0) GTEST_SKIP() << "cannot build the root here: " << made.err;
  // Running the copied shell under chroot checks that the copied libraries are enough and that
  // chroot itself is allowed.
  RunResult probe = RunCommand("chroot " + Quote(root) + " /bin/sh -c true");
  if (probe.status != 0) GTEST_SKIP() << "chroot is not allowed here: " << probe.err;
  // Any tool path printed here means the image could have relied on it, so the output must stay
  // empty.
  RunResult tools = RunCommand("chroot " + Quote(root) +
                               " /bin/sh -c 'for p in bzip2 zstd gzip cc; do command -v $p; done'");
  EXPECT_EQ(tools.out, "") << "the root holds more than it should";

  // The sample image as built (bz2) and the same tree packed as zst.
  ASSERT_EQ(RunCommand("cp " + Quote(kImage) + " " + Quote(root + "/work/image-bz2")).status, 0);
  // The same tree is packed again with the zst tag, so both compressions are unpacked without a
  // decompressor in the root.
  RunResult packed =
      RunCommand(Quote(std::string(SERVINST_BINARY_DIR) + "/servinst-mkimage") +
                 " --tag zst --output " + Quote(root + "/work/image-zst") + " --tree " +
                 Quote(std::string(SERVINST_BINARY_DIR) + "/image-tree"));
  ASSERT_EQ(packed.status, 0) << packed.err;
  ASSERT_TRUE(WriteFile(root + "/work/inst.cfg",
                        "AdminPassword=pw\nAdminPort=21001\nHTTPPort=21002\nRTSPPort=21003\n"
                        "MMSPort=21004\nLMAPort=21005\nMonitorPort=21006\n"));
  // Each image installs into its own destination, so the second run does not find the first one's
  // tree.
  for (const std::string tag : {"bz2", "zst"}) {
    SCOPED_TRACE(tag);
    const std::string dest = "/srv/vireo-" + tag;
    RunResult r = RunCommand("chroot " + Quote(root) + " /bin/sh -c 'cd /work && ./image-" + tag +
                             " -s -d " + dest + " -cfg inst.cfg'");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // A silent install must print nothing to standard output.
    EXPECT_EQ(r.out, "");
    // The extraction directory and the helper file must both be removed after a successful run.
    EXPECT_FALSE(Exists(root + "/work/cvsetup"));
    EXPECT_FALSE(Exists(root + "/work/xxextract.tmp"));
    EXPECT_NE(ReadFile(root + dest + "/vxserver.cfg").find("<Var AdminPort=\"21001\"/>"),
              std::string::npos);
    // The admin password from inst.cfg ends up in the admin user's file as "pw;*;1".
    EXPECT_EQ(ReadFile(root + dest + "/adm_b_db/users/admin"), "pw;*;1\n");
    EXPECT_TRUE(Exists(root + dest + "/Bin/slta.sh"));
  }
}

TEST(BareSystemTest, FullDiskDuringExtraction) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir tmp;
  const std::string disk = tmp / "disk";
  // The big file is 3000000 random bytes, which barely compress, so unpacking it cannot fit in the
  // 1 MB tmpfs mounted below.
  ASSERT_EQ(RunCommand("mkdir -p " + Quote(disk) +
                           " tree/Bin tree/Lib && "
                           "printf '#!/bin/sh\\necho handed over\\n' > tree/Bin/setup && "
                           "chmod +x tree/Bin/setup && head -c 3000000 /dev/urandom > tree/Lib/big",
                       tmp.path())
                .status,
            0);
  // The image is packed with the packaging script from the source tree, pointed at the build
  // directory's programs.
  RunResult packed = RunCommand("SERVINST_BUILD_DIR=" + Quote(SERVINST_BINARY_DIR) + " " +
                                    Quote(std::string(SERVINST_SOURCE_DIR) + "/packaging/mkimage") +
                                    " --output image --tree tree",
                                tmp.path());
  ASSERT_EQ(packed.status, 0) << packed.err;
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here";
  }
  // The room check would refuse this run before it starts: skip it to fill the disk.
  RunResult r = RunCommand("SERVINST_NO_SPACE_CHECK=1 " + Quote(tmp / "image"), disk);
  // The listing is taken before unmounting; afterwards it would show the empty mount point instead
  // of what the run left on the small file system.
  RunResult left = RunCommand("ls -A", disk);
  umount(disk.c_str());
  // A failed extraction ends the run with status 255.
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_NE(r.out.find("\nError: extraction failed ("), std::string::npos) << r.out;
  // The setup script prints "handed over", so this line shows the image never passed control to
  // it.
  EXPECT_EQ(r.out.find("handed over"), std::string::npos);
  EXPECT_EQ(left.out, "") << "the helper and the partial tree are removed";
}

TEST(BareSystemTest, NoRoomForTheExtractionDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir tmp;
  const std::string disk = tmp / "disk";
  ASSERT_EQ(RunCommand("mkdir -p " + Quote(disk)).status, 0);
  // Room for the helper file and nothing more: making ./cvsetup fails.
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m,nr_inodes=2") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here";
  }
  // The check for free room is turned off, so the run gets as far as creating the directory.
  RunResult r = RunCommand("SERVINST_NO_SPACE_CHECK=1 " + Quote(kImage), disk);
  RunResult left = RunCommand("ls -A", disk);
  umount(disk.c_str());
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  // The whole output is compared, and nothing follows the error message.
  EXPECT_EQ(r.out, "Extracting files for Corvane installation...\nError: mkdir failed");
  EXPECT_EQ(left.out, "") << "the temporary helper is removed";
}

}  // namespace
