// What cmake --install and the Debian package put on a machine: the library
// (headers, archive, CMake package, pkg-config file) and the packer. The library
// is used by a second-stage author's program that links nothing else by hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

using namespace testutil;

const char kConsumer[] =
    "#include <cstdio>\n"
    "#include <generators/passwdtool.h>\n"
    "#include <servinstlib/servinstlib.h>\n"
    "#include <base/package_info.h>\n"
    "int main() {\n"
    "  char digest[33];\n"
    "  PasswordTool::MakePasswordEntry(\"a\", \"b\", \"c\", digest);\n"
    "  std::printf(\"%s|%s|%s\\n\", PackageInfo::VersionString(), digest,\n"
    "              ServerInstaller::VersionBanner() + 1);\n"
    "}\n";

TEST(InstallTest, ConsumersBuildThroughCMakeAndPkgConfig) {
  TempDir tmp;
  std::string prefix = tmp / "prefix";
  RunResult r =
      RunCommand("cmake --install " + Quote(SERVINST_BINARY_DIR) + " --prefix " + Quote(prefix));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* header :
       {"base/server_version.h", "base/package_info.h", "stage1/stage1.h",
        "servinstlib/servinstlib.h", "servinstlib/consoleui.h", "generators/passwdtool.h",
        "generators/newinstallerconfig.h", "generators/newinstalleriqsltascript.h"}) {
    EXPECT_TRUE(testutil::Exists(prefix + "/include/servinst/" + header)) << header;
  }
  EXPECT_EQ(RunCommand("ls " + Quote(prefix) + "/lib*/libservinst.a").status, 0);

  ASSERT_EQ(RunCommand("mkdir -p src", tmp.path()).status, 0);
  ASSERT_TRUE(WriteFile(tmp / "src/main.cpp", kConsumer));
  ASSERT_TRUE(WriteFile(tmp / "src/CMakeLists.txt",
                        "cmake_minimum_required(VERSION 3.16)\n"
                        "project(consumer CXX)\n"
                        "find_package(servinst REQUIRED)\n"
                        "add_executable(consumer main.cpp)\n"
                        "target_link_libraries(consumer PRIVATE servinst::servinst)\n"));
  // The expected digest comes from an independent MD5 of "a:b:c".
  RunResult md5 = RunCommand("printf a:b:c | md5sum | cut -c1-32");
  ASSERT_EQ(md5.status, 0);
  const std::string expected = "Vireo Server 9.04 (9.0.4.958)|" + md5.out.substr(0, 32) +
                               "|Vireo Server 9.04 (9.0.4.958) Installer\n";

  const std::string flags = SERVINST_CONSUMER_FLAGS;
  r = RunCommand("cmake -S src -B out -DCMAKE_CXX_FLAGS=" + Quote(flags) +
                     " -DCMAKE_PREFIX_PATH=" + Quote(prefix) +
                     " >/dev/null && cmake --build out >/dev/null && ./out/consumer",
                 tmp.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, expected);

  r = RunCommand("export PKG_CONFIG_PATH=$(echo " + Quote(prefix) +
                     "/lib*/pkgconfig) && c++ -std=c++17 " + flags +
                     " src/main.cpp $(pkg-config --cflags "
                     "--libs servinst) -o pc-consumer && ./pc-consumer",
                 tmp.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, expected);
}

// A trimmed PATH for packing: tar and the compressors, no compiler.
const char kPackerTools[] =
    "mkdir -p tools && for p in tar bzip2 zstd gzip; do ln -sf \"$(command -v $p)\" tools/; done";

const std::string kInstall =
    "AdminPassword=pw\nAdminPort=21101\nHTTPPort=21102\nRTSPPort=21103\n"
    "MMSPort=21104\nLMAPort=21105\nMonitorPort=21106\n";

/// Packs the sample tree twice with the packer at `packer` and the trimmed
/// PATH, compares the two images and installs from one into <tmp>/srv.
void PackTwiceAndInstall(const std::string& packer, const TempDir& tmp) {
  ASSERT_EQ(RunCommand(kPackerTools, tmp.path()).status, 0);
  const std::string env = "PATH=" + Quote(tmp / "tools") + " ";
  ASSERT_EQ(RunCommand(env + "/bin/sh -c 'for p in cc c++ gcc g++ clang; do "
                             "command -v $p && exit 1; done; exit 0'")
                .status,
            0)
      << "a compiler is reachable";
  const std::string tree = Quote(std::string(SERVINST_BINARY_DIR) + "/image-tree");
  for (const char* image : {"one.img", "two.img"}) {
    RunResult r = RunCommand(
        env + Quote(packer) + " --tag zst --output " + image + " --tree " + tree, tmp.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  EXPECT_EQ(RunCommand("cmp one.img two.img", tmp.path()).status, 0) << "two packs differ";
  RunResult v = RunCommand(env + Quote(packer) + " --verify one.img", tmp.path());
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  ASSERT_TRUE(WriteFile(tmp / "inst.cfg", kInstall));
  RunResult r = RunCommand("./one.img -s -d " + Quote(tmp / "srv") + " -cfg inst.cfg", tmp.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(testutil::ReadFile(tmp / "srv/vxserver.cfg").find("<Var AdminPort=\"21101\"/>"),
            std::string::npos);
}

/// Packs a copy of the sample distribution, which has no Bin/setup of its
/// own, with the packer at `packer` and its installed reference setup, and
/// installs from the image into <tmp>/ref-srv. The copy stays as it was.
void PackSampleWithReferenceSetup(const std::string& packer, const TempDir& tmp) {
  ASSERT_EQ(RunCommand("rm -rf dist && cp -a " + Quote(std::string(SERVINST_SOURCE_DIR)) +
                           "/sample/dist dist && [ ! -e dist/Bin/setup ]",
                       tmp.path())
                .status,
            0);
  const std::string before = testutil::TreeState(tmp / "dist");
  // Without the option the tree is refused: it has no second stage.
  RunResult r = RunCommand(Quote(packer) + " --output ref.img --tree dist", tmp.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("dist/Bin/setup is missing"), std::string::npos) << r.err;
  r = RunCommand(Quote(packer) + " --output ref.img --tree dist --with-reference-setup --tag zst",
                 tmp.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testutil::TreeState(tmp / "dist"), before) << "the packed tree was changed";
  ASSERT_TRUE(WriteFile(tmp / "inst.cfg", kInstall));
  r = RunCommand("./ref.img -s -d " + Quote(tmp / "ref-srv") + " -cfg inst.cfg", tmp.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(testutil::ReadFile(tmp / "ref-srv/vxserver.cfg").find("<Var AdminPort=\"21101\"/>"),
            std::string::npos);
  EXPECT_TRUE(testutil::Exists(tmp / "ref-srv/Bin/slta"));
}

TEST(InstallTest, InstalledPackerPacksWithoutACompiler) {
  TempDir tmp;
  const std::string prefix = tmp / "prefix";
  RunResult r =
      RunCommand("cmake --install " + Quote(SERVINST_BINARY_DIR) + " --prefix " + Quote(prefix));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* file :
       {"bin/servinst-mkimage", "libexec/servinst/stub", "libexec/servinst/bunzip",
        "libexec/servinst/unzstd", "libexec/servinst/setup", "share/man/man1/servinst-mkimage.1",
        "lib/cmake/servinst/servinstLinkStatic.cmake"}) {
    EXPECT_TRUE(testutil::Exists(prefix + "/" + file)) << file;
  }
  // Moved elsewhere after installing, it still finds its stub and helpers.
  ASSERT_EQ(RunCommand("mv prefix moved", tmp.path()).status, 0);
  PackTwiceAndInstall(tmp / "moved/bin/servinst-mkimage", tmp);
  PackSampleWithReferenceSetup(tmp / "moved/bin/servinst-mkimage", tmp);
  // The man page documents every option the packer's help lists.
  const std::string manPage = testutil::ReadFile(tmp / "moved/share/man/man1/servinst-mkimage.1");
  RunResult help = RunCommand(Quote(tmp / "moved/bin/servinst-mkimage") + " --help");
  ASSERT_EQ(help.status, 0);
  size_t options = 0;
  for (size_t at = help.out.find("\n  --"); at != std::string::npos;
       at = help.out.find("\n  --", at + 1), ++options) {
    std::string name = help.out.substr(at + 5, help.out.find(' ', at + 3) - at - 5);
    EXPECT_TRUE(manPage.find(".BI \\-\\-" + name + " ") != std::string::npos ||
                manPage.find(".B \\-\\-" + name + "\n") != std::string::npos)
        << name;
  }
  EXPECT_EQ(options, 13u) << help.out;
}

TEST(InstallTest, DebianPackagesInstallPackAndRemove) {
  if (geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  if (RunCommand("command -v dpkg && command -v cpack").status != 0) {
    GTEST_SKIP() << "no dpkg or cpack here";
  }
  if (RunCommand("dpkg-query -W -f='${Status}\\n' servinst servinst-dev 2>/dev/null | "
                 "grep -q 'ok installed'")
          .status == 0) {
    GTEST_SKIP() << "a servinst package is installed already; not touching it";
  }
  TempDir tmp;
  RunResult r = RunCommand("cpack -G DEB --config " +
                               Quote(std::string(SERVINST_BINARY_DIR) + "/CPackConfig.cmake") +
                               " -B " + Quote(tmp / "deb") + " >cpack.log 2>&1 || cat cpack.log",
                           tmp.path());
  RunResult debs = RunCommand("ls deb/servinst_*.deb && ls deb/servinst-dev_*.deb", tmp.path());
  ASSERT_EQ(debs.status, 0) << r.out << r.err << debs.err;
  const size_t newline = debs.out.find('\n');
  const std::string runtime = tmp / debs.out.substr(0, newline);
  const std::string dev = tmp / debs.out.substr(newline + 1, debs.out.size() - newline - 2);
  // The runtime package: the packer and what it packs; the -dev package: the library.
  struct Content {
    std::string deb;
    std::vector<std::string> has, lacks;
  } contents[] = {
      {runtime,
       {"./usr/bin/servinst-mkimage", "./usr/libexec/servinst/stub",
        "./usr/libexec/servinst/bunzip", "./usr/libexec/servinst/unzstd",
        "./usr/libexec/servinst/setup", "./usr/share/man/man1/servinst-mkimage.1"},
       {"/include/", ".a\n", "/cmake/", "/pkgconfig/"}},
      {dev,
       {"./usr/include/servinst/stage1/stage1.h", "/libservinst.a",
        "/cmake/servinst/servinstConfig.cmake", "/cmake/servinst/servinstLinkStatic.cmake",
        "/pkgconfig/servinst.pc"},
       {"/bin/", "/libexec/", "/man/"}},
  };
  for (const Content& c : contents) {
    SCOPED_TRACE(c.deb);
    RunResult list = RunCommand("dpkg-deb -c " + Quote(c.deb) + " | awk '{print $6}'");
    ASSERT_EQ(list.status, 0);
    for (const std::string& file : c.has) {
      EXPECT_NE(list.out.find(file), std::string::npos) << file << " not in\n" << list.out;
    }
    for (const std::string& file : c.lacks) {
      EXPECT_EQ(list.out.find(file), std::string::npos) << file << " in\n" << list.out;
    }
  }
  const std::string runtimeDepends = RunCommand("dpkg-deb -f " + Quote(runtime) + " Depends").out;
  EXPECT_EQ(runtimeDepends.find("-dev"), std::string::npos) << runtimeDepends;
  EXPECT_NE(RunCommand("dpkg-deb -f " + Quote(dev) + " Depends").out.find("libmd-dev"),
            std::string::npos);

  // A machine that knows only the runtime package's dependencies (a dpkg
  // database of their entries alone, and its own root): the runtime package
  // installs there, the -dev package is refused for want of libmd-dev, and
  // the packer from that root packs and the image installs.
  ASSERT_EQ(RunCommand("mkdir -p admin/info admin/updates root && "
                       "awk -v RS= -v ORS='\\n\\n' "
                       "'/^Package: (libc6|tar|bzip2|gzip)\\n/' /var/lib/dpkg/status "
                       "> admin/status && grep -c '^Package: ' admin/status",
                       tmp.path())
                .out,
            "4\n");
  const std::string fakeDpkg = "dpkg --admindir=" + Quote(tmp / "admin") +
                               " --instdir=" + Quote(tmp / "root") +
                               " --force-script-chrootless -i ";
  r = RunCommand(fakeDpkg + Quote(runtime) + " >fake.log 2>&1 || cat fake.log", tmp.path());
  EXPECT_EQ(r.out, "");
  r = RunCommand(fakeDpkg + Quote(dev) + " 2>&1", tmp.path());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("libmd-dev"), std::string::npos) << r.out;
  PackSampleWithReferenceSetup(tmp / "root/usr/bin/servinst-mkimage", tmp);

  // Both packages on this machine, then removed again.
  r = RunCommand("dpkg -i " + Quote(runtime) + " " + Quote(dev));
  // Whatever fails below, the packages leave the machine again.
  struct Remove {
    ~Remove() { RunCommand("dpkg -r servinst-dev servinst >/dev/null 2>&1"); }
  } remove;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  PackTwiceAndInstall("/usr/bin/servinst-mkimage", tmp);
  r = RunCommand("pkg-config --modversion servinst");
  EXPECT_EQ(r.out, "9.0.4\n") << r.err;
  r = RunCommand("dpkg -r servinst-dev servinst");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(testutil::Exists("/usr/bin/servinst-mkimage"));
  EXPECT_FALSE(testutil::Exists("/usr/libexec/servinst/stub"));
  EXPECT_FALSE(testutil::Exists("/usr/include/servinst"));
}

}  // namespace
