// Secrets and hostile values through the real image: owner-only files under
// any creation mask, user names that would leave their database, values the
// generated files can't carry, an install directory full of shell syntax,
// and installer config files that can't be read whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "e2e/e2e_util.h"
#include "testutil.h"

namespace {

using namespace testutil;

int ModeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Exists(e2e::Image())) << "build the image target first";
    start_ = tmp_ / "start";
    dir_ = tmp_ / "srv";
    ASSERT_EQ(RunCommand("mkdir -p " + Quote(start_)).status, 0);
  }

  /// Runs the image in the start folder with `args` after the given mask.
  RunResult Install(const std::string& args, const std::string& mask = "022") {
    return RunCommand("umask " + mask + " && " + Quote(e2e::Image()) + " " + args, start_);
  }

  /// A config file "setup.ini" with free ports and `extra`.
  void Config(const std::string& extra) {
    ASSERT_TRUE(WriteFile(start_ + "/setup.ini", e2e::ConfigWithPorts(extra)));
  }

  TempDir tmp_;
  std::string start_;
  std::string dir_;
};

TEST_F(SecretsTest, EveryFileWithAPasswordIsOwnerOnlyWhateverTheMask) {
  const char* const secrets[] = {
      "vxserver.cfg",           "installer-passwords.txt", "adm_b_db/users/admin",
      "cdi_b_db/users/admin",   "enc_b_db/users/encoder",  "enc_r_db/users/encoder",
      "enc_w_db/users/encoder",
  };
  for (const char* mask : {"000", "022"}) {
    SCOPED_TRACE(std::string("umask ") + mask);
    ASSERT_EQ(RunCommand("rm -rf " + Quote(dir_)).status, 0);
    // No password given: all are generated, and noted for the administrator.
    ASSERT_NO_FATAL_FAILURE(Config(""));
    RunResult r = Install("-s -d " + Quote(dir_) + " -cfg setup.ini", mask);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* file : secrets) EXPECT_EQ(ModeOf(dir_ + "/" + file), 0600) << file;
    // The database folders keep the modes they are made or shipped with.
    const int dirMode = std::string(mask) == "000" ? 0755 : 0755 & ~022;
    EXPECT_EQ(ModeOf(dir_ + "/adm_b_db/users"), dirMode);
    EXPECT_EQ(ModeOf(dir_ + "/enc_r_db/guids"), dirMode);
    // The script holds no secret and stays usable by all.
    EXPECT_EQ(ModeOf(dir_ + "/Bin/slta.sh"), 0755);
  }
}

TEST_F(SecretsTest, GeneratedPasswordsDifferForTheSameClockAndProcessId) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a process-id namespace";
  if (RunCommand("unshare --pid --fork true").status != 0) {
    GTEST_SKIP() << "process-id namespaces are not available here";
  }
  // Two installs started in the same second, each as process 1 of a fresh
  // process-id namespace: a generator seeded from the clock and the process
  // id would give both the same passwords.
  ASSERT_NO_FATAL_FAILURE(Config(""));
  const std::string otherStart = tmp_ / "start2";
  const std::string other = tmp_ / "srv2";
  ASSERT_EQ(
      RunCommand("mkdir " + Quote(otherStart) + " && cp setup.ini " + Quote(otherStart), start_)
          .status,
      0);
  // Each run's log opens right after the installer has seeded the clock-based
  // generator: the first stamps of the two logs tell whether both seeds came
  // from the same second, however long the rest of the runs take.
  const std::string run = "unshare --pid --fork " + Quote(e2e::Image()) + " -s -cfg setup.ini";
  const std::string logA = tmp_ / "a.log";
  const std::string logB = tmp_ / "b.log";
  auto firstStamp = [](const std::string& log) {
    const std::string text = ReadFile(log);
    return text.substr(0, text.find(' '));
  };
  bool sameSecond = false;
  for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
    ASSERT_EQ(RunCommand("rm -rf " + Quote(dir_) + " " + Quote(other) + " " + Quote(logA) + " " +
                         Quote(logB))
                  .status,
              0);
    RunResult r = RunCommand(run + " --log " + Quote(logA) + " -d " + Quote(dir_) + " & (cd " +
                                 Quote(otherStart) + " && " + run + " --log " + Quote(logB) +
                                 " -d " + Quote(other) + "); wait",
                             start_);
    ASSERT_TRUE(Exists(dir_ + "/adm_b_db/users/admin")) << r.out << r.err;
    ASSERT_TRUE(Exists(other + "/adm_b_db/users/admin")) << r.out << r.err;
    const std::string stampA = firstStamp(logA);
    ASSERT_FALSE(stampA.empty()) << ReadFile(logA);
    sameSecond = stampA == firstStamp(logB);
  }
  ASSERT_TRUE(sameSecond) << "the two installs never ran within one second";
  EXPECT_NE(ReadFile(dir_ + "/adm_b_db/users/admin"), ReadFile(other + "/adm_b_db/users/admin"));
  EXPECT_NE(ReadFile(dir_ + "/enc_b_db/users/encoder"),
            ReadFile(other + "/enc_b_db/users/encoder"));
}

TEST_F(SecretsTest, UserNamesThatLeaveTheirDatabaseStopTheInstall) {
  // srv/adm_b_db/users/../../../victim is the planted file.
  ASSERT_TRUE(WriteFile(tmp_ / "victim", "planted\n"));
  const struct {
    const char* line;
    const char* setting;
  } cases[] = {
      {"AdminUserID=../../../victim\n", "AdminUserID"},
      {"EncoderUserID=ops/enc\n", "EncoderUserID"},
      {"EncoderUserID=..\n", "EncoderUserID"},
      {"AdminUserID=a;b\n", "AdminUserID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_NO_FATAL_FAILURE(Config(c.line));
    RunResult r = Install("-p -d " + Quote(dir_) + " -cfg setup.ini");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.setting), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(tmp_ / "victim"), "planted\n");
    EXPECT_FALSE(Exists(dir_ + "/vxserver.cfg"));
    EXPECT_FALSE(Exists(start_ + "/cvsetup"));
  }
}

TEST_F(SecretsTest, HostileValuesAreRefusedBeforeAnythingChanges) {
  ASSERT_NO_FATAL_FAILURE(Config(""));
  ASSERT_EQ(Install("-s -d " + Quote(dir_) + " -cfg setup.ini").status, 0);
  const std::string before = TreeState(dir_);
  ASSERT_NE(before.find("vxserver.cfg"), std::string::npos);

  const struct {
    const char* line;
    const char* message;
  } cases[] = {
      {"AdminRealm=R\"/><Var AdminPort=\"1\n",
       "AdminRealm holds '\"', which vxserver.cfg cannot carry"},
      {"ContentRealm=a<b\n", "ContentRealm holds '<', which vxserver.cfg cannot carry"},
      {"LoggingStyle=5&x\n", "LoggingStyle holds '&', which vxserver.cfg cannot carry"},
      {"AdminPassword=p>w\n", "AdminPassword holds '>', which vxserver.cfg cannot carry"},
      {"EncoderPassword=a\tb\n",
       "EncoderPassword holds a control character (0x09), which vxserver.cfg cannot carry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_NO_FATAL_FAILURE(Config(c.line));
    // Backups on: a refused run must not even move the earlier files aside.
    RunResult r = Install("-p -d " + Quote(dir_) + " -cfg setup.ini");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(TreeState(dir_), before);
  }
}

TEST_F(SecretsTest, ShellSyntaxInTheInstallDirectoryIsReadBackExactly) {
  // Blanks, single quotes, a command substitution and backquotes; each would
  // leave a marker in the start folder if the script ran it.
  const std::string dir = tmp_ / "a b$(touch PWNED)'q`touch PWNED2`";
  ASSERT_NO_FATAL_FAILURE(Config(""));
  RunResult r = Install("-s -d " + Quote(dir) + " -cfg setup.ini");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(ModeOf(dir + "/Bin/slta.sh"), 0755);

  RunResult slta = RunCommand(Quote(dir + "/Bin/slta.sh") + " -c conf live list", start_);
  EXPECT_EQ(slta.status, 0) << slta.out << slta.err;
  EXPECT_EQ(slta.err, "");
  EXPECT_NE(slta.out.find("slta called with 4 arguments: -c conf live list\n"), std::string::npos)
      << slta.out;
  EXPECT_NE(slta.out.find("plugins: " + dir + "/Plugins\n"), std::string::npos) << slta.out;
  EXPECT_NE(slta.out.find("support: " + dir + "/Lib\n"), std::string::npos) << slta.out;
  EXPECT_EQ(RunCommand("find . -name 'PWNED*'", tmp_.path()).out, "");
  EXPECT_NE(
      ReadFile(dir + "/vxserver.cfg").find("<Var LogPath=\"" + dir + "/Logs/vxaccess.log\"/>"),
      std::string::npos);
}

TEST_F(SecretsTest, ConfigFilesAreReadWholeOrNotAtAll) {
  // An over-long line: refused, nothing installed, never cut into pieces.
  ASSERT_TRUE(WriteFile(start_ + "/long.ini", e2e::ConfigWithPorts("DefInstallPath=" + dir_ + "/" +
                                                                   std::string(1100, 'd') + "\n")));
  RunResult r = Install("-p -cfg long.ini");
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.out.find("is longer than 1023 characters\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ERROR: Unable to read installer config file long.ini ("), std::string::npos)
      << r.out;
  EXPECT_FALSE(Exists(dir_));
  EXPECT_FALSE(Exists(start_ + "/cvsetup"));

  // A FIFO nobody writes to: refused at once instead of waiting.
  ASSERT_EQ(mkfifo((start_ + "/fifo.ini").c_str(), 0600), 0);
  r = RunCommand("timeout 60 " + Quote(e2e::Image()) + " -p -cfg fifo.ini", start_);
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.out.find("is not a regular file\n"), std::string::npos) << r.out;

  // A byte-order mark and CR LF line ends: every key is read, the first too.
  const std::string admin = std::to_string(e2e::FreePort());
  std::string text =
      "\xEF\xBB\xBF"
      "AdminPort=" +
      admin + "\r\n";
  for (const char* key : {"HTTPPort", "RTSPPort", "MMSPort", "LMAPort", "MonitorPort"}) {
    text += std::string(key) + "=" + std::to_string(e2e::FreePort()) + "\r\n";
  }
  text += "DefInstallPath=" + dir_ + "\r\nAdminUserID=boss\r\nAdminPassword=pw\r\n";
  ASSERT_TRUE(WriteFile(start_ + "/dos.ini", text));
  r = Install("-s -cfg dos.ini");
  ASSERT_EQ(r.status, 0) << r.out << text;
  EXPECT_EQ(ReadFile(dir_ + "/adm_b_db/users/boss"), "pw;*;1\n");
  EXPECT_NE(ReadFile(dir_ + "/vxserver.cfg").find("<Var AdminPort=\"" + admin + "\"/>"),
            std::string::npos);
}

TEST_F(SecretsTest, PortValuesThatAreNotWhollyAPortStopTheInstall) {
  for (const char* value : {"8o80", "1e4", "0", "70000", "", "+80", " 80x"}) {
    SCOPED_TRACE(value);
    // The bad value comes last, so it overrides the free port given before.
    ASSERT_NO_FATAL_FAILURE(Config(std::string("HTTPPort=") + value + "\n"));
    RunResult r = Install("-s -d " + Quote(dir_) + " -cfg setup.ini");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_FALSE(Exists(dir_));
    EXPECT_FALSE(Exists(start_ + "/cvsetup"));
  }
}

}  // namespace
