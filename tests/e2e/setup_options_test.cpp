// The installer's command line through the real image: mistakes change
// nothing, the command line wins over the config file wherever it stands, a
// config file can make the install silent, and --log records the steps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e/e2e_util.h"
#include "testutil.h"

namespace {

using namespace testutil;

/// A start folder beside an earlier installation in "srv", with config files
/// whose install directory is that installation.
class SetupOptionsTest : public ::testing::Test {
 protected:
  // Creates start and srv under the temporary directory. It writes plain.ini with ports only, and
  // setup.ini with the same ports plus DefInstallPath pointing at srv. It then runs one silent
  // install from setup.ini, so every test starts beside an existing installation. vxserver.cfg
  // must exist afterwards, and a failed ASSERT here stops the test before its body runs.
  void SetUp() override {
    start_ = tmp_ / "start";
    srv_ = tmp_ / "srv";
    ASSERT_EQ(RunCommand("mkdir -p " + Quote(start_)).status, 0);
    ASSERT_TRUE(WriteFile(start_ + "/plain.ini", e2e::ConfigWithPorts("")));
    ASSERT_TRUE(
        WriteFile(start_ + "/setup.ini", e2e::ConfigWithPorts("DefInstallPath=" + srv_ + "\n")));
    RunResult first = Install("-s -cfg setup.ini");
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    ASSERT_TRUE(Exists(srv_ + "/vxserver.cfg"));
  }

  // Appends args unquoted after the image path and runs it with start_ as the working directory,
  // so relative names such as setup.ini, plain.ini and cvsetup resolve there.
  RunResult Install(const std::string& args) {
    return RunCommand(Quote(e2e::Image()) + " " + args, start_);
  }

  // tmp_ is declared first, so it exists before start_ and srv_, which are paths inside it and are
  // only meaningful while it lives.
  TempDir tmp_;
  std::string start_;
  std::string srv_;
};

// Each case is a command line that must be refused with status 1, show its fragment on standard
// output or standard error, and say "nothing was changed". The cases cover an unknown option, -d
// followed by another option, -d or --log last with no value after them, destinations inside
// cvsetup, and a destination that is a file.
TEST_F(SetupOptionsTest, MistakesOnTheCommandLineChangeNothing) {
  struct Case {
    const char* args;
    const char* says;  ///< part of the output
  };
  // The ./cvsetup/../cvsetup/Bin/../y case does not begin with "cvsetup" as text. Only after "."
  // and ".." are collapsed does it become cvsetup/y, which is inside the extraction directory.
  const Case cases[] = {
      {"-s --dset /x -cfg setup.ini", "Usage: installer [options]"},
      {"-p -d -wanted -cfg setup.ini", "Option: -d must take a filename!"},
      {"-s -cfg setup.ini -d", "Usage: installer [options]"},
      {"-p -cfg setup.ini --nobackup", "ERROR: unknown command-line option: --nobackup"},
      {"-p -cfg setup.ini --log", "Option: --log must take a filename!"},
      {"-s -cfg setup.ini --log", "Usage: installer [options]"},
      {"-s -cfg setup.ini -d cvsetup/x", "lies inside the installer's own extraction directory"},
      {"-s -cfg setup.ini -d cvsetup", "lies inside the installer's own extraction directory"},
      {"-s -cfg setup.ini -d ./cvsetup/../cvsetup/Bin/../y",
       "lies inside the installer's own extraction directory"},
      {"-s -cfg setup.ini -d plain.ini", "plain.ini is not a directory"},
  };
  // Both snapshots are taken once, before the loop, so every case is compared with the state
  // before the first case. A change made by one case therefore also fails every later case.
  const std::string before = TreeState(srv_);
  const std::string startBefore = TreeState(start_);
  for (const Case& c : cases) {
    RunResult r = Install(c.args);
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << c.args << "\n" << r.out << r.err;
    // A silent run tells its error on standard error and nothing on standard output.
    const bool silent = std::string(c.args).rfind("-s ", 0) == 0;
    // The note must be on standard error for a silent run and on standard output otherwise.
    EXPECT_NE((silent ? r.err : r.out).find("nothing was changed"), std::string::npos)
        << c.args << "\n"
        << r.out << r.err;
    if (silent) {
      EXPECT_EQ(r.out, "") << c.args;
    }
    EXPECT_EQ(TreeState(srv_), before) << c.args;
    // The start folder is compared as well, so a refused run may not leave anything there,
    // extraction files included.
    EXPECT_EQ(TreeState(start_), startBefore) << c.args;
  }
}

// The cases cover a port held by a live listener, two services given one port, a non-numeric value
// ("8o80") and 0, which lies outside 1 to 65535.
TEST_F(SetupOptionsTest, PortsFromTheConfigFileAreCheckedLikeTypedOnes) {
  // busy must stay alive through the whole loop so its port is still held when each install checks
  // it.
  e2e::Listener busy;
  ASSERT_GT(busy.port(), 0);
  // free1 is not held by anything, so in the two cases that use it twice, the error can only come
  // from the duplicate, not from the port being in use.
  const int free1 = e2e::FreePort();
  const std::string dir = "DefInstallPath=" + srv_ + "\n";
  struct Case {
    std::string lines;  ///< after the six free ports, so these win
    std::string says;
  };
  const Case cases[] = {
      {"HTTPPort=" + std::to_string(busy.port()) + "\n",
       "Error: HTTP port " + std::to_string(busy.port()) + " is in use on this machine\n"},
      {"RTSPPort=" + std::to_string(free1) + "\nHTTPPort=" + std::to_string(free1) + "\n",
       "Error: HTTP port " + std::to_string(free1) + " is already used for RTSP\n"},
      {"MonitorPort=" + std::to_string(free1) + "\nMMSPort=" + std::to_string(free1) + "\n",
       "Error: MMS port " + std::to_string(free1) + " is already used for Monitor\n"},
      {"AdminPort=8o80\n", "Error: Admin port given is not a port number (1 to 65535)\n"},
      {"LMAPort=0\n", "Error: LMA port given is not a port number (1 to 65535)\n"},
  };
  const std::string before = TreeState(srv_);
  for (const Case& c : cases) {
    // ports.ini is rewritten for each case, so the lines of one case never carry into the next.
    // DefInstallPath points at the existing installation, which must stay as it was.
    ASSERT_TRUE(WriteFile(start_ + "/ports.ini", e2e::ConfigWithPorts(dir + c.lines)));
    // The run is not silent (-p), so the error and the note are looked for on standard output
    // only.
    RunResult r = Install("-p -cfg ports.ini");
    EXPECT_EQ(r.status, 1) << c.lines << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.lines << r.out;
    EXPECT_NE(r.out.find("nothing was changed"), std::string::npos) << c.lines << r.out;
    EXPECT_EQ(TreeState(srv_), before) << c.lines;
  }
}

// Whether -d stands before or after -cfg, it overrides DefInstallPath from setup.ini. The files
// land in dest, and srv_ stays as it was.
TEST_F(SetupOptionsTest, CommandLineWinsOverTheConfigFileWhereverItStands) {
  const std::string dest = tmp_ / "dest";
  struct Case {
    std::string args;
    bool silent;
  };
  const Case cases[] = {
      {"-s -cfg setup.ini -d " + Quote(dest), true},
      {"-s -d " + Quote(dest) + " -cfg setup.ini", true},
      {"-p -d " + Quote(dest) + " -cfg setup.ini", false},
  };
  const std::string before = TreeState(srv_);
  for (const Case& c : cases) {
    // dest is removed before each case, so files left by an earlier case cannot satisfy this
    // case's checks.
    RunCommand("rm -rf " + Quote(dest));
    RunResult r = Install(c.args);
    EXPECT_EQ(r.status, 0) << c.args << "\n" << r.out << r.err;
    EXPECT_TRUE(Exists(dest + "/vxserver.cfg")) << c.args;
    // The log path inside the generated vxserver.cfg shows the config was built for dest, not
    // merely copied there.
    EXPECT_NE(ReadFile(dest + "/vxserver.cfg").find(dest + "/Logs/vxaccess.log"), std::string::npos)
        << c.args;
    EXPECT_EQ(r.out.empty(), c.silent) << c.args << "\n" << r.out;
    EXPECT_EQ(TreeState(srv_), before) << c.args << ": the config file's directory was used";
  }

  // Options that a file's keys would turn off stay on.
  ASSERT_TRUE(
      WriteFile(start_ + "/loud.ini", e2e::ConfigWithPorts("BackupOldFiles=1\nSilentInstall=0\n"
                                                           "NonInteractiveInstall=0\n")));
  // -s and -nb are set against SilentInstall=0 and BackupOldFiles=1 in the file. Output must stay
  // empty and no *.old entry may appear.
  RunResult r = Install("-s -nb -d " + Quote(dest) + " -cfg loud.ini");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  // ls exits with 2 when its argument, here the unmatched glob text, does not exist, so status 2
  // means no .old entry was made.
  EXPECT_EQ(RunCommand("ls -d " + Quote(dest) + "/*.old").status, 2) << "no backups with -nb";
  // -p is set against NonInteractiveInstall=0, with no terminal attached. --reinstall forces a
  // second install over dest, and Bin.old is then expected.
  r = Install("-p --reinstall -d " + Quote(dest) + " -cfg loud.ini");
  EXPECT_EQ(r.status, 0) << "asked questions with no terminal:\n" << r.out << r.err;
  EXPECT_TRUE(Exists(dest + "/Bin.old")) << "backups are on by default and in the file";
}

// With SilentInstall=1 in the file and neither -s nor -p given, the run must not show the licence.
// It must still install into the file's DefInstallPath.
TEST_F(SetupOptionsTest, SilentInstallInTheConfigFileMeansNoQuestions) {
  const std::string dest = tmp_ / "quiet";
  ASSERT_TRUE(WriteFile(start_ + "/quiet.ini",
                        e2e::ConfigWithPorts("SilentInstall=1\nDefInstallPath=" + dest + "\n")));
  RunResult r = Install("-cfg quiet.ini");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("licence"), std::string::npos) << r.out;
  EXPECT_TRUE(Exists(dest + "/Bin/slta.sh"));
  EXPECT_TRUE(Exists(dest + "/installer-passwords.txt"));
}

// --log comes first, before the other options. The log must hold every step and every created or
// written path, and must not hold the passwords from the file or the encoder password generated
// into enc_b_db.
TEST_F(SetupOptionsTest, LogHoldsTheStepsAndNoPassword) {
  const std::string dest = tmp_ / "logged";
  ASSERT_TRUE(
      WriteFile(start_ + "/secret.ini",
                e2e::ConfigWithPorts("AdminPassword=Adm-Secret-1\nMonitorPassword=Mon-2\n")));
  RunResult r = Install("--log install.log -p -d " + Quote(dest) + " -cfg secret.ini");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // If --log were not read together with its file name, install.log would be reported as an
  // unknown option.
  EXPECT_EQ(r.out.find("unknown command-line option"), std::string::npos) << r.out;
  const std::string log = ReadFile(start_ + "/install.log");
  for (const std::string& line :
       {std::string("step: checking\n"), std::string("step: copy\n"), std::string("step: config\n"),
        std::string("step: passwords\n"), std::string("step: commit\n"),
        "creating " + dest + "/Bin\n", "wrote " + dest + "/vxserver.cfg\n",
        "wrote " + dest + "/enc_b_db/users/encoder\n",
        "wrote " + dest + "/installer-passwords.txt\n", "installed in " + dest + ", exit 0\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " missing from\n" << log;
  }
  // The first line says what ran where and how; the last, for scripts, how it ended.
  const std::string header = log.substr(0, log.find('\n'));
  EXPECT_NE(header.find(" setup of Vireo Server 9.04 (9.0.4.958) started 20"), std::string::npos)
      << header;
  EXPECT_NE(
      header.find(" in " + start_ + ", options: '-p' '-d' '" + dest + "' '-cfg' 'secret.ini'"),
      std::string::npos)
      << header;
  // rfind from size()-2 skips the final newline and finds the start of the last line. substr(21)
  // drops a fixed 21-character prefix, so the status text must start at that offset.
  EXPECT_EQ(log.substr(log.rfind('\n', log.size() - 2) + 1).substr(21), "status: installed\n")
      << log;
  // The generated encoder password is the part of its users entry before the first ';'.
  std::string encoder = ReadFile(dest + "/enc_b_db/users/encoder");
  encoder = encoder.substr(0, encoder.find(';'));
  // Searching for an empty string always succeeds, so the size check keeps a missing password from
  // making the loop below fail falsely.
  ASSERT_GE(encoder.size(), 6u);
  for (const std::string& secret : {std::string("Adm-Secret-1"), std::string("Mon-2"), encoder}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a password in the log:\n" << log;
  }

  // A run that stops on an error says so, and why.
  r = Install("--log failed.log -s -d " + Quote(dest) + " -cfg secret.ini --debugg");
  EXPECT_EQ(r.status, 1);
  const std::string failed = ReadFile(start_ + "/failed.log");
  EXPECT_NE(failed.find("error: option errors on the command line\n"), std::string::npos) << failed;
  // The text after the last space must be exactly "failed\n", so the last line ends with "failed".
  EXPECT_EQ(failed.substr(failed.rfind(' ') + 1), "failed\n") << failed;
}

TEST_F(SetupOptionsTest, TheLogsHeaderNamesTheOptionsButNoPassword) {
  // Options this installer does not know stop the run before it changes
  // anything; the header still shows them, each password blanked.
  const std::string dest = tmp_ / "header";
  ASSERT_TRUE(WriteFile(start_ + "/passwords.ini", e2e::ConfigWithPorts("")));
  // A password is given in three spellings: as the value after --admin-password, as
  // --EncoderPassword=value, and as a bare MonitorPassword=value. Each value must appear as ***
  // while the names stay.
  RunResult r = Install(
      "--log header.log -s --admin-password Sekrit-1 --EncoderPassword=Sekrit-2"
      " MonitorPassword=Sekrit-3 -d " +
      Quote(dest) + " -cfg passwords.ini");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string log = ReadFile(start_ + "/header.log");
  const std::string header = log.substr(0, log.find('\n'));
  EXPECT_NE(header.find("options: '-s' '--admin-password' '***' '--EncoderPassword=***' "
                        "'MonitorPassword=***' '-d' '" +
                        dest + "' '-cfg' 'passwords.ini'"),
            std::string::npos)
      << header;
  // No password may appear anywhere in the log, not just in the header.
  EXPECT_EQ(log.find("Sekrit"), std::string::npos) << log;
  // The size check keeps size()-15 from wrapping. 15 is the length of "status: failed\n".
  ASSERT_GE(log.size(), 15u);
  EXPECT_EQ(log.substr(log.size() - 15), "status: failed\n") << log;
}

}  // namespace
