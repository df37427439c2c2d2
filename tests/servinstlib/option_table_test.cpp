// The installer's option table as a host reads it: its own options taken out
// of what the library sees, their values and mistakes, the run's mode, the
// option list, and the library's parser agreeing with the table.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "inst_test_util.h"
#include "servinstlib/installer_options.h"
#include "servinstlib/servinstlib.h"

namespace {

using servinst::InstallerCommandLine;
using servinst::InstallerOption;
using namespace testutil;

// One command line, the arguments the library should then see, the expected mistakes in order, and
// the --log value.
struct ReadCase {
  const char* what;
  std::vector<const char*> args;  ///< after the program's name
  std::vector<const char*> library;
  std::vector<std::string> errors;
  const char* log;  ///< the value of --log, or null
};

TEST(OptionTable, TheHostsOptionsAreTakenOutWithTheirValues) {
  // In the second case, "/s" follows --log, so it is taken as the log file name and never reaches
  // the library as an option.
  const ReadCase cases[] = {
      {"host and library options mixed",
       {"-s", "--log", "x.log", "-d", "/opt", "--strict", "-cfg", "f", "--reinstall"},
       {"-s", "-d", "/opt", "-cfg", "f"},
       {},
       "x.log"},
      {"a host option's value is never seen by the library, even a silent spelling",
       {"--log", "/s", "-p"},
       {"-p"},
       {},
       "/s"},
      {"the last --log counts", {"--log", "a.log", "--log", "b.log"}, {}, {}, "b.log"},
      {"--log without a value, at the end or before an option",
       {"--log", "-d", "/x", "--log"},
       {"-d", "/x"},
       {"--log needs a file name", "--log needs a file name"},
       nullptr},
      {"unknown options and the library's mistakes are the library's to tell",
       {"--slient", "-d", "-cfg"},
       {"--slient", "-d", "-cfg"},
       {},
       nullptr},
      {"options the verify run does not take",
       {"--verify-install", "-nb", "--reinstall", "-d", "/opt"},
       {"-nb", "-d", "/opt"},
       {"-nb cannot be used with --verify-install",
        "--reinstall cannot be used with --verify-install"},
       nullptr},
  };
  for (const ReadCase& c : cases) {
    // The program name is put first in both lists, as it is in a real argv.
    std::vector<const char*> argv = {"setup"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<const char*> library = {"setup"};
    library.insert(library.end(), c.library.begin(), c.library.end());
    InstallerCommandLine line;
    // The preset text shows that err is written only on failure, and then holds the first mistake.
    std::string err = "untouched";
    const bool ok =
        servinst::ReadInstallerCommandLine(static_cast<int>(argv.size()), argv.data(), &line, &err);
    EXPECT_EQ(ok, c.errors.empty()) << c.what;
    EXPECT_EQ(err, c.errors.empty() ? "untouched" : c.errors.front()) << c.what;
    EXPECT_EQ(line.errors, c.errors) << c.what;
    EXPECT_EQ(line.libraryArgs, library) << c.what;
    const char* log = line.Value(InstallerOption::kLog);
    if (c.log == nullptr) {
      EXPECT_EQ(log, nullptr) << c.what;
    } else {
      ASSERT_NE(log, nullptr) << c.what;
      EXPECT_STREQ(log, c.log) << c.what;
    }
  }

  // In verify mode, --strict and -d are still taken, and --reinstall must not be reported as
  // present.
  InstallerCommandLine verify;
  const char* argv[] = {"setup", "--verify-install", "-d", "/opt", "--strict"};
  std::string err;
  EXPECT_TRUE(servinst::ReadInstallerCommandLine(5, argv, &verify, &err));
  EXPECT_EQ(verify.mode, servinst::kVerifyMode);
  EXPECT_TRUE(verify.Has(InstallerOption::kStrict));
  EXPECT_STREQ(verify.Value(InstallerOption::kDestination), "/opt");
  EXPECT_FALSE(verify.Has(InstallerOption::kReinstall));
}

// Every row must round-trip through its lookups and the help text, and no spelling may appear in
// two rows. Each spelling is then handed to the library's parser, which must accept exactly the
// library's rows.
TEST(OptionTable, TheLibrarysParserTakesExactlyTheLibrarysRows) {
  size_t count = 0;
  const servinst::InstallerOptionRow* table = servinst::InstallerOptionTable(&count);
  ASSERT_GT(count, 0u);
  std::set<std::string> seen;
  const std::string help = servinst::InstallerOptionHelp();
  for (size_t i = 0; i < count; ++i) {
    const servinst::InstallerOptionRow& row = table[i];
    // Looking a row up by its option must give back this very row.
    EXPECT_EQ(&servinst::InstallerOptionRowOf(row.option), &row);
    EXPECT_NE(help.find(row.help), std::string::npos) << row.spellings[0];
    for (const char* const* s = row.spellings; *s != nullptr; ++s) {
      EXPECT_TRUE(seen.insert(*s).second) << *s << " is in two rows";
      EXPECT_EQ(servinst::FindInstallerOption(*s), &row) << *s;
      // The help must show each spelling followed by its value name, when it takes one.
      const std::string shown =
          std::string(*s) + (row.valueName ? std::string(" ") + row.valueName : "");
      EXPECT_NE(help.find(shown), std::string::npos) << shown;
      // Version and help end the process; every other spelling is tried on the parser.
      if (row.option == InstallerOption::kVersion || row.option == InstallerOption::kHelp) continue;
      TempDir tmp;
      ASSERT_TRUE(WriteFile(tmp / "f", "AdminPort=1\n"));
      // The config-file option gets a real one-line file so the library can read it; any other
      // value gets a plain path.
      const std::string value =
          row.valueName != nullptr && row.option == InstallerOption::kConfigFile ? tmp / "f"
                                                                                 : "/opt/value";
      std::vector<const char*> argv = {"setup", *s};
      if (row.valueName != nullptr) argv.push_back(value.c_str());
      ServerInstaller inst;
      inst.SetDefaults();
      // Output is captured only to keep the parser's messages out of the test log; Text() ends the
      // capture.
      insttest::StdoutCapture out;
      inst.ParseCmdLine(static_cast<int>(argv.size()), argv.data());
      out.Text();
      const bool library = row.reader == servinst::OptionReader::kLibrary;
      // A host-only spelling is unknown to the library, which counts one mistake, plus a second
      // for the value that follows it.
      EXPECT_EQ(inst.CmdLineErrorCount, library ? 0 : 1 + (row.valueName != nullptr ? 1 : 0))
          << *s << ": a host's option is unknown to the library";
    }
  }
}

}  // namespace
