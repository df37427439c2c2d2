// The reference second stage run as it is started by the image: inside a
// ./cvsetup that holds the sample distribution, with the image's command
// line. Mistakes are named on standard error and in the log, a silent run
// prints nothing on standard output, config keys are checked, and a file
// that can't be written stops the install with the reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_util.h"
#include "testutil.h"

namespace {

using namespace testutil;

/// A start folder with the sample distribution unpacked into ./cvsetup, an
/// install directory "dest" that does not exist yet, and config files.
class SetupRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_ = tmp_ / "start";
    dest_ = tmp_ / "dest";
    ASSERT_TRUE(Unpack());
  }

  /// Copies the sample distribution to ./cvsetup, as the image unpacks it.
  bool Unpack() {
    return RunCommand("mkdir -p " + Quote(start_) + " && cp -a " +
                      Quote(std::string(SERVINST_SOURCE_DIR) + "/sample/dist") + " " +
                      Quote(start_ + "/cvsetup"))
               .status == 0;
  }

  /// Runs setup in ./cvsetup with `args` (a shell word list); its clean-up
  /// removes ./cvsetup, so a missing one is unpacked again first.
  RunResult Setup(const std::string& args) {
    if (!Exists(start_ + "/cvsetup")) {
      EXPECT_TRUE(Unpack());
    }
    return RunCommand(Quote(SERVINST_SETUP) + " " + args, start_ + "/cvsetup");
  }

  TempDir tmp_;
  std::string start_;
  std::string dest_;
};

struct MistakeCase {
  const char* args;                ///< after "-d DEST" and "--log install.log"
  std::vector<const char*> named;  ///< each on standard error and in the log as "error: ..."
};

TEST_F(SetupRunTest, EachOptionMistakeIsNamedOnStandardErrorAndInTheLog) {
  ASSERT_TRUE(WriteFile(start_ + "/installer.cfg", e2e::ConfigWithPorts("")));
  const MistakeCase cases[] = {
      {"-s --slient -cfg installer.cfg", {"unknown option --slient"}},
      {"-cfg installer.cfg -s -x -cfg", {"unknown option -x", "-cfg needs a file name"}},
      {"-p -cfg installer.cfg --debugg", {"unknown option --debugg"}},
      {"-s -cfg installer.cfg --log", {"--log needs a file name"}},
  };
  for (const MistakeCase& c : cases) {
    const bool silent = std::string(c.args).find("-s ") != std::string::npos;
    RunCommand("rm -f install.log", start_);
    const RunResult r = Setup("-d " + Quote(dest_) + " --log install.log " + c.args);
    EXPECT_EQ(r.status, 1) << c.args << r.out << r.err;
    const std::string log = ReadFile(start_ + "/install.log");
    for (const char* named : c.named) {
      const std::string line = std::string("error: ") + named + "\n";
      EXPECT_EQ(testutil::Count(r.err, line), 1u) << c.args << ": " << line << r.err;
      EXPECT_NE(log.find(line), std::string::npos) << c.args << ": " << line << log;
    }
    EXPECT_NE((silent ? r.err : r.out).find("nothing was changed"), std::string::npos) << c.args;
    if (silent) {
      EXPECT_EQ(r.out, "") << c.args;
    }
    EXPECT_NE(r.err.find("Usage: installer [options]\n"), std::string::npos) << c.args;
    EXPECT_NE(r.err.find("  --log FILE"), std::string::npos) << c.args << ": the option list";
    EXPECT_FALSE(Exists(dest_)) << c.args;
  }

  // Not silent: the usual texts on standard output as well.
  const RunResult r = Setup("-p -d " + Quote(dest_) + " -cfg installer.cfg --log");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Option: --log must take a filename!\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("error: --log needs a file name\n"), std::string::npos) << r.err;
}

TEST_F(SetupRunTest, MisspeltConfigKeysWarnAndTheInstallGoesOnUnlessStrict) {
  const std::string bad = e2e::ConfigWithPorts("AdminPrt=18080\nEncoderPasword=x\n");
  ASSERT_TRUE(WriteFile(start_ + "/bad.cfg", bad));
  // ConfigWithPorts writes six lines first, so the misspelt keys are lines 7 and 8.
  const std::string first = "bad.cfg line 7: unknown setting AdminPrt (did you mean AdminPort?)";
  const std::string second =
      "bad.cfg line 8: unknown setting EncoderPasword (did you mean EncoderPassword?)";

  RunResult r = Setup("-s -d " + Quote(dest_) + " -cfg bad.cfg --log warned.log");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "warning: " + first + "\nwarning: " + second + "\n");
  const std::string log = ReadFile(start_ + "/warned.log");
  EXPECT_NE(log.find("warning: " + first + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("warning: " + second + "\n"), std::string::npos) << log;
  EXPECT_TRUE(Exists(dest_ + "/vxserver.cfg"));

  // Strict, by option or by the file: an error before anything changes.
  ASSERT_TRUE(WriteFile(start_ + "/strict.cfg", "StrictConfig=1\n" + bad));
  const std::string before = testutil::TreeState(dest_);
  struct {
    std::string args;
    std::string file;
    int line;  ///< of the first misspelt key
  } strictRuns[] = {
      {"--strict -s -d " + Quote(dest_) + " -cfg bad.cfg --log strict.log", "bad.cfg", 7},
      {"-s -d " + Quote(dest_) + " -cfg strict.cfg --log strict.log", "strict.cfg", 8},
      {"-p --strict -d " + Quote(dest_) + " -cfg bad.cfg --log strict.log", "bad.cfg", 7},
      // A command-line mistake besides: each named, "nothing was changed" once.
      {"--strict -s -d " + Quote(dest_) + " -cfg bad.cfg --log strict.log --slient", "bad.cfg", 7},
  };
  for (const auto& run : strictRuns) {
    r = Setup(run.args);
    EXPECT_EQ(r.status, 1) << run.args << r.out << r.err;
    const std::string named = run.file + " line " + std::to_string(run.line) +
                              ": unknown setting AdminPrt (did you mean AdminPort?)";
    EXPECT_NE(r.err.find("error: " + named + "\n"), std::string::npos) << run.args << r.err;
    EXPECT_EQ(r.err.find("warning:"), std::string::npos) << run.args << r.err;
    const std::string said = r.out + r.err;
    EXPECT_NE(said.find("nothing was changed"), std::string::npos) << run.args;
    EXPECT_EQ(said.find("nothing was changed"), said.rfind("nothing was changed")) << said;
    if (run.args.find("-s ") != std::string::npos) {
      EXPECT_EQ(r.out, "") << run.args;
    }
    EXPECT_NE(ReadFile(start_ + "/strict.log").find("error: " + named + "\n"), std::string::npos)
        << run.args;
    EXPECT_EQ(testutil::TreeState(dest_), before) << run.args;
  }
}

TEST_F(SetupRunTest, AScriptThatCantBeWrittenStopsTheInstallWithTheReason) {
  // A distribution without a Bin folder has nowhere to put Bin/slta.sh.
  ASSERT_EQ(RunCommand("rm -rf cvsetup/Bin", start_).status, 0);
  ASSERT_TRUE(WriteFile(start_ + "/installer.cfg", e2e::ConfigWithPorts("")));
  const RunResult r = Setup("-s -d " + Quote(dest_) + " -cfg installer.cfg");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: cannot create " + dest_ +
                       "/Bin/slta.sh (No such file or directory); the script " + dest_ +
                       "/Bin/slta.sh was not written\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Exists(dest_)) << "the first install is undone whole";
}

}  // namespace
