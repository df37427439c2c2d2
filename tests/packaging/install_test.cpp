// The installed library: headers, archive, CMake package and pkg-config file,
// used by a second-stage author's program that links nothing else by hand.
#include <gtest/gtest.h>

#include <string>

#include "testutil.h"

namespace {

using testutil::Quote;
using testutil::RunCommand;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

const char kConsumer[] =
    "#include <cstdio>\n"
    "#include <generators/passwdtool.h>\n"
    "#include <servinstlib/servinstlib.h>\n"
    "#include <stage1/package_info.h>\n"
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
       {"stage1/server_version.h", "stage1/package_info.h", "stage1/stage1.h",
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

}  // namespace
