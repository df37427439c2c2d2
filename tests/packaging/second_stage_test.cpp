// A second stage of one's own, made as its author would: the README's example
// (the reference setup's sources) copied out of the source tree, built
// against the installed package alone, linked statically with the package's
// own helper, packed by the installed packer, and run as an administrator
// would run the image.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/e2e_util.h"
#include "elf_util.h"
#include "testutil.h"

namespace {

using namespace testutil;

const char kProject[] =
    "cmake_minimum_required(VERSION 3.16)\n"
    "project(my_setup CXX)\n"
    "set(CMAKE_CXX_STANDARD 17)\n"
    "set(CMAKE_EXPORT_COMPILE_COMMANDS ON)\n"
    "find_package(servinst REQUIRED)\n"
    "file(GLOB sources ${PROJECT_SOURCE_DIR}/installer/*.cpp)\n"
    "add_executable(setup ${sources})\n"
    "target_include_directories(setup PRIVATE ${PROJECT_SOURCE_DIR})\n"
    "target_link_libraries(setup PRIVATE servinst::servinst)\n"
    "servinst_link_static(setup)\n";

class SecondStageTest : public ::testing::Test {
 protected:
  /// The image's arguments for an install into srv_ with the config file.
  std::vector<std::string> Args() const { return {"-s", "-d", srv_, "-cfg", "setup.ini"}; }

  TempDir tmp_;
  std::string srv_ = tmp_ / "srv";
};

TEST_F(SecondStageTest, BuiltOnTheInstalledPackageItInstallsRollsBackAndLocks) {
  if (SERVINST_SANITIZED) GTEST_SKIP() << "a sanitized library can't be linked statically";
  const std::string prefix = tmp_ / "prefix";
  RunResult r =
      RunCommand("cmake --install " + Quote(SERVINST_BINARY_DIR) + " --prefix " + Quote(prefix));
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // The example's sources, and nothing else of the checkout.
  const std::string installer = std::string(SERVINST_SOURCE_DIR) + "/installer";
  ASSERT_EQ(RunCommand("mkdir -p src/installer && for f in " + Quote(installer) + "/*.cpp " +
                           Quote(installer) +
                           "/*.h; do [ -e \"$f\" ] && cp \"$f\" src/installer/; done;"
                           " ls src/installer/*.cpp",
                       tmp_.path())
                .status,
            0);
  ASSERT_TRUE(WriteFile(tmp_ / "src/CMakeLists.txt", kProject));
  r = RunCommand("cmake -S src -B out -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=" +
                     Quote(prefix) + " >cmake.log 2>&1 && cmake --build out >>cmake.log 2>&1" +
                     " || { cat cmake.log; exit 1; }",
                 tmp_.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Only the installed headers were used.
  const std::string commands = ReadFile(tmp_ / "out/compile_commands.json");
  ASSERT_NE(commands.find(prefix + "/include/servinst"), std::string::npos) << commands;
  EXPECT_EQ(commands.find(SERVINST_SOURCE_DIR), std::string::npos) << commands;

  // Static: no dynamic loader and no C library version asked for at all.
  const std::string program = ReadFile(tmp_ / "out/setup");
  const elfutil::ElfReport elf = elfutil::Inspect(program);
  EXPECT_EQ(elf.error, "");
  EXPECT_EQ(elf.interpreter, "");
  EXPECT_TRUE(elf.versions.empty()) << elf.versions.front();

  // Packed with the installed packer into an image of the sample distribution.
  ASSERT_EQ(RunCommand("cp -a " + Quote(std::string(SERVINST_SOURCE_DIR)) +
                           "/sample/dist dist && cp out/setup dist/Bin/setup && mkdir start other",
                       tmp_.path())
                .status,
            0);
  const std::string image = tmp_ / "my-install.bin";
  r = RunCommand(Quote(prefix + "/bin/servinst-mkimage") + " --tag zst --level 3 --output " +
                     Quote(image) + " --tree dist",
                 tmp_.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string config = e2e::ConfigWithPorts("AdminPassword=adm-pw\n");
  ASSERT_TRUE(WriteFile(tmp_ / "start/setup.ini", config));
  ASSERT_TRUE(WriteFile(tmp_ / "other/setup.ini", config));

  // It runs: a first install.
  {
    e2e::ImageRun first(tmp_ / "start", Args(), "", image);
    ASSERT_EQ(first.Finish(), 0) << first.Output();
  }
  ASSERT_NE(ReadFile(srv_ + "/vxserver.cfg").find("<Var AdminPort="), std::string::npos);
  EXPECT_EQ(ReadFile(srv_ + "/adm_b_db/users/admin"), "adm-pw;*;1\n");
  EXPECT_FALSE(Exists(tmp_ / "start/cvsetup"));
  ASSERT_TRUE(WriteFile(srv_ + "/Bin/local-tool", "the administrator's own\n", 0750));
  const std::string before = TreeState(srv_);

  // A reinstall caught while it backs up holds the directory: a second run
  // aimed at it from elsewhere is refused and changes nothing.
  std::vector<std::string> again = Args();
  again.push_back("--reinstall");  // the same settings again would change nothing
  e2e::ImageRun second(tmp_ / "start", again, "backup", image);
  ASSERT_TRUE(second.WaitStopped()) << second.Output();
  r = RunCommand(Quote(image) + " -s -d " + Quote(srv_) + " -cfg setup.ini", tmp_ / "other");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("another installation is running in " + srv_), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(tmp_ / "other/cvsetup"));

  // SIGTERM there rolls the reinstall back: the earlier installation stays.
  second.Continue(SIGTERM);
  EXPECT_EQ(second.Finish(), 1) << second.Output();
  EXPECT_NE(second.Output().find("The earlier installation in " + srv_ + " was restored.\n"),
            std::string::npos)
      << second.Output();
  EXPECT_EQ(TreeState(srv_), before);
  EXPECT_FALSE(Exists(tmp_ / "start/cvsetup"));
}

}  // namespace
