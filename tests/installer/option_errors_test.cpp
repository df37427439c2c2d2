// The count of command-line mistakes that the installer object keeps for its
// host, which refuses to install when it is not zero.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "servinstlib/servinstlib.h"

namespace {

TEST(OptionErrorsTest, ParseCmdLineCountsUnknownOptionsAndMissingValues) {
  struct Case {
    std::vector<const char*> args;  ///< after the program's name
    int errors;
  };
  const Case cases[] = {
      {{}, 0},
      {{"-s", "-d", "/opt/vireo", "-nb", "-p", "--debug"}, 0},
      {{"--silent", "/s", "-s", "--progress-only"}, 0},  // the first pass's spellings
      {{"-d", "/s"}, 0},                                 // a value that also silences
      {{"--dset", "/x"}, 2},                             // a typo, and its value unknown too
      {{"-d"}, 1},
      {{"-d", "-nb"}, 1},
      {{"-p", "-d", "-wanted"}, 2},
      {{"-cfg"}, 1},
      {{"--dest", "--destination", "-dest"}, 3},
      {{"-D", "/opt", "--NB", "-S"}, 4},  // case counts
      {{"--log", "install.log"}, 2},      // the host's own option is not the library's
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"setup"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string line;
    for (const char* a : c.args) line += std::string(a) + " ";
    ServerInstaller inst;
    EXPECT_EQ(inst.CmdLineErrorCount, 0);
    inst.SetDefaults();
    inst.ParseCmdLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(inst.CmdLineErrorCount, c.errors) << line;
  }
}

TEST(OptionErrorsTest, MistakesDoNotStopTheParser) {
  const char* argv[] = {"setup", "--dset", "-d", "/opt/vireo", "-nb", "-d"};
  ServerInstaller inst;
  inst.SetDefaults();
  inst.ParseCmdLine(6, argv);
  EXPECT_EQ(inst.CmdLineErrorCount, 2);
  EXPECT_STREQ(inst.DefInstallPath.get(), "/opt/vireo") << "options after a mistake still apply";
  EXPECT_EQ(inst.BackupOldFilesFlag, 0);
  // A second parse adds its own mistakes to the count.
  const char* again[] = {"setup", "-x"};
  inst.ParseCmdLine(2, again);
  EXPECT_EQ(inst.CmdLineErrorCount, 3);
}

}  // namespace
