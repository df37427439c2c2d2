// Installs the sample distribution through the real image, as an
// administrator would: silently from an installer config file, again over an
// earlier installation, and interactively on a pseudo-terminal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "e2e/e2e_util.h"
#include "testutil.h"

namespace {

using namespace testutil;

using e2e::ConfigWithPorts;
using e2e::FreePort;
using e2e::Listener;
using e2e::Terminal;
// Path of the installer image under test. Each fixture's SetUp asserts it exists, so a missing
// build fails at once instead of in every shell command.
const std::string& kImage = e2e::Image();

// The buffer is zeroed and one byte is held back, so the name stays NUL-terminated even when
// gethostname truncates it. On failure the result is empty, which the silent test maps to the
// "VireoServer" realm prefix.
std::string Hostname() {
  char name[256] = {0};
  gethostname(name, sizeof(name) - 1);
  return name;
}

// Goes through a temp file rather than echo, so text holding quotes, colons or semicolons needs no
// shell escaping. cut keeps the 32 hex digits and drops md5sum's trailing "  -", and substr also
// strips the newline.
std::string Md5(const std::string& text) {
  TempDir tmp;
  WriteFile(tmp / "in", text);
  return RunCommand("md5sum < " + Quote(tmp / "in") + " | cut -c1-32").out.substr(0, 32);
}

// Each test gets a fresh temp dir with an empty start folder that is the image's working
// directory. Several tests check afterwards that the extraction directory cvsetup in that folder
// is gone.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Exists(kImage)) << "build the image target first";
    start_ = tmp_ / "start";
    ASSERT_EQ(RunCommand("mkdir -p " + Quote(start_)).status, 0);
  }

  // Runs in start_, so relative -d and -cfg paths resolve there. `args` is pasted into a shell
  // line, so callers must Quote any path that holds blanks.
  RunResult Install(const std::string& args) {
    return RunCommand(Quote(kImage) + " " + args, start_);
  }

  TempDir tmp_;
  std::string start_;
};

TEST_F(InstallTest, SilentInstallFromConfigFile) {
  // The admin password holds ';', the field separator of the user database lines, so the checks
  // below show it is stored as given.
  std::string cfg = ConfigWithPorts(
      "AdminUserID=boss\nAdminPassword=adm;pw\nEncoderUserID=enc\nEncoderPassword=enc-pw\n"
      "EncoderRealm=Studio\n");
  ASSERT_TRUE(WriteFile(start_ + "/setup.ini", cfg));
  const std::string dir = tmp_ / "srv";
  RunResult r = Install("-s -d " + Quote(dir) + " -cfg setup.ini");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(Exists(start_ + "/cvsetup"));
  EXPECT_FALSE(Exists(dir + "/Bin/setup"));
  // This file appears only when the installer has to generate a password, as in
  // ReinstallKeepsBackupsUnlessToldNot.
  EXPECT_FALSE(Exists(dir + "/installer-passwords.txt")) << "every password was given";

  const std::string conf = ReadFile(dir + "/vxserver.cfg");
  size_t pos = 0;
  for (std::string key :
       {"AdminPort", "HTTPPort", "RTSPPort", "MMSPort", "LMAPort", "MonitorPort"}) {
    size_t at = cfg.find(key + "=", pos);
    ASSERT_NE(at, std::string::npos);
    // The value runs from just past "key=" to the end of its line. For example, "HTTPPort=8080\n"
    // gives a start of at+9 and a length of newline−at−9, so the value is "8080".
    std::string value = cfg.substr(at + key.size() + 1, cfg.find('\n', at) - at - key.size() - 1);
    EXPECT_NE(conf.find("<Var " + key + "=\"" + value + "\"/>"), std::string::npos) << key;
  }
  EXPECT_NE(conf.find("<Var LogPath=\"" + dir + "/Logs/vxaccess.log\"/>"), std::string::npos);
  EXPECT_NE(conf.find("<Var MonitorPassword=\"adm;pw\"/>"), std::string::npos);
  // With no host name the realms fall back to the "VireoServer" prefix.
  const std::string host = Hostname().empty() ? "VireoServer" : Hostname();
  EXPECT_NE(conf.find("<Var Realm=\"" + host + ".AdminRealm\"/>"), std::string::npos);
  EXPECT_NE(conf.find("<Var Realm=\"Studio\"/>"), std::string::npos);

  // A user line is password, "*" and "1", joined by ';'. The password's own ';' is kept unescaped,
  // so the line holds four ';'-separated parts.
  EXPECT_EQ(ReadFile(dir + "/adm_b_db/users/boss"), "adm;pw;*;1\n");
  EXPECT_EQ(ReadFile(dir + "/cdi_b_db/users/boss"), "adm;pw;*;1\n");
  EXPECT_EQ(ReadFile(dir + "/enc_b_db/users/enc"), "enc-pw;*;1\n");
  // Realm databases store the MD5 of "user:realm:password" instead of the password. The WM realm
  // is always prefixed with the host, while the config's EncoderRealm names the other realm.
  EXPECT_EQ(ReadFile(dir + "/enc_r_db/users/enc"), Md5("enc:Studio:enc-pw") + ";*;1\n");
  EXPECT_EQ(ReadFile(dir + "/enc_w_db/users/enc"),
            Md5("enc:" + host + ".WMEncoderRealm:enc-pw") + ";*;1\n");
  EXPECT_TRUE(Exists(dir + "/adm_b_db/ppvbasic.txt"));

  // The installed launcher reports its 4 arguments and a plugin path inside the install directory,
  // which shows it was pointed at `dir`.
  RunResult slta = RunCommand(Quote(dir + "/Bin/slta.sh") + " -c conf live list");
  EXPECT_EQ(slta.status, 0);
  EXPECT_NE(slta.out.find("slta called with 4 arguments: -c conf live list\n"), std::string::npos)
      << slta.out;
  EXPECT_NE(slta.out.find("plugins: " + dir + "/Plugins\n"), std::string::npos);
}

TEST_F(InstallTest, ReinstallKeepsBackupsUnlessToldNot) {
  ASSERT_TRUE(WriteFile(start_ + "/setup.ini", ConfigWithPorts("")));
  const std::string dir = tmp_ / "srv";
  ASSERT_EQ(Install("-s -d " + Quote(dir) + " -cfg setup.ini").status, 0);
  // Marks on the first installation and on an older backup.
  ASSERT_TRUE(WriteFile(dir + "/Bin/first-install", "1\n"));
  ASSERT_EQ(RunCommand("mkdir -p " + Quote(dir + "/Lib.old") + " && touch " +
                       Quote(dir + "/Lib.old/older"))
                .status,
            0);
  const std::string firstConf = ReadFile(dir + "/vxserver.cfg");

  // setup.ini has no passwords here, so the installer generates them. With -p the success line
  // goes to stdout, as checked below.
  RunResult r = Install("-p --reinstall -d " + Quote(dir) + " -cfg setup.ini");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Exists(dir + "/Bin.old/first-install"));
  EXPECT_FALSE(Exists(dir + "/Bin/first-install"));
  EXPECT_FALSE(Exists(dir + "/Lib.old/older"));
  EXPECT_TRUE(Exists(dir + "/Lib.old/stand-in-lib.txt"));
  EXPECT_EQ(ReadFile(dir + "/vxserver.cfg.old"), firstConf);
  EXPECT_TRUE(Exists(dir + "/Bin/slta.sh"));
  EXPECT_NE(r.out.find("Vireo Server installed in " + dir + "\n"), std::string::npos) << r.out;
  // Generated passwords go to a file of the administrator's, never into the log.
  struct stat st {};
  ASSERT_EQ(stat((dir + "/installer-passwords.txt").c_str(), &st), 0);
  // Owner-only read and write, since the file holds plain passwords.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string notes = ReadFile(dir + "/installer-passwords.txt");
  std::string adminPassword = ReadFile(dir + "/adm_b_db/users/admin");
  // The password is the field before the first ';' of the user line, and the generator makes six
  // characters.
  adminPassword = adminPassword.substr(0, adminPassword.find(';'));
  EXPECT_EQ(adminPassword.size(), 6u);
  EXPECT_NE(notes.find("Administrator admin password " + adminPassword + "\n"), std::string::npos);
  // The generated password must appear only in the 0600 file, never on stdout.
  EXPECT_EQ(r.out.find(adminPassword), std::string::npos);

  // Backups are cleared first, so any *.old found after the -nb run would have been made by it.
  ASSERT_EQ(RunCommand("rm -rf " + Quote(dir) + "/*.old").status, 0);
  r = Install("-s -nb --reinstall -d " + Quote(dir) + " -cfg setup.ini");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // An unmatched glob reaches ls literally, and ls exits 2 when a named file is missing.
  EXPECT_EQ(RunCommand("ls -d " + Quote(dir) + "/*.old").status, 2) << "no backups with -nb";
  EXPECT_TRUE(Exists(dir + "/vxserver.cfg"));
}

// The blank proves the path is quoted throughout. LogPath must come out absolute, joined onto the
// start folder.
TEST_F(InstallTest, RelativeDirectoryWithBlankIsTakenFromStartDirectory) {
  ASSERT_TRUE(WriteFile(start_ + "/setup.ini", ConfigWithPorts("")));
  RunResult r = Install("-s -d 'my server' -cfg setup.ini");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Exists(start_ + "/my server/vxserver.cfg"));
  EXPECT_TRUE(Exists(start_ + "/my server/Bin/slta.sh"));
  EXPECT_FALSE(Exists(start_ + "/cvsetup"));
  const std::string conf = ReadFile(start_ + "/my server/vxserver.cfg");
  EXPECT_NE(conf.find("<Var LogPath=\"" + start_ + "/my server/Logs/vxaccess.log\"/>"),
            std::string::npos);
}

TEST_F(InstallTest, FailuresEndTheRunWithoutInstalling) {
  // A missing config file, and a config file with a port out of range.
  RunResult r = Install("-p -cfg missing.ini");
  // A config file that cannot be read ends the run with status 255 and reports on stdout.
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("ERROR: Unable to read installer config file missing.ini (No such file "
                       "or directory)\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(Exists(start_ + "/cvsetup"));

  ASSERT_TRUE(WriteFile(start_ + "/bad.ini", ConfigWithPorts("HTTPPort=70000\n")));
  const std::string dir = tmp_ / "srv";
  r = Install("-p -d " + Quote(dir) + " -cfg bad.ini");
  // A port out of range exits with 1, and the install directory is never created.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Error: HTTP port given is not a port number (1 to 65535)\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(Exists(dir));
  EXPECT_FALSE(Exists(start_ + "/cvsetup"));
}

TEST_F(InstallTest, InteractiveInstallOnATerminal) {
  const std::string dir = tmp_ / "interactive srv";
  // Holds a port open so the installer's in-use check has something to find. It must outlive the
  // RTSP answer.
  Listener busy;
  ASSERT_GT(busy.port(), 0);
  Terminal t(start_, kImage);
  ASSERT_TRUE(t.started());

  ASSERT_TRUE(t.WaitFor("VIREO SERVER SAMPLE LICENCE AGREEMENT")) << t.transcript();
  ASSERT_TRUE(t.WaitFor("Do you accept the terms of the licence agreement? (yes/no) [no]: "));
  t.Type("yes");
  ASSERT_TRUE(t.WaitFor("Install directory [" + start_ + "]: ")) << t.transcript();
  t.Type(dir);

  ASSERT_TRUE(t.WaitFor("RTSP port [554]: ")) << t.transcript();
  // Each RTSP answer trips one check in turn: not a number, in use on the machine, then 9090,
  // which is refused as Monitor's even though Monitor has not been asked yet.
  t.Type("80a");
  ASSERT_TRUE(t.WaitFor("'80a' is not a port number (1 to 65535); try again.")) << t.transcript();
  ASSERT_TRUE(t.WaitFor("RTSP port [554]: "));
  t.Type(std::to_string(busy.port()));
  ASSERT_TRUE(
      t.WaitFor("Port " + std::to_string(busy.port()) + " is in use on this machine; try again."))
      << t.transcript();
  ASSERT_TRUE(t.WaitFor("RTSP port [554]: "));
  t.Type("9090");
  ASSERT_TRUE(t.WaitFor("Port 9090 is already used for Monitor; try again.")) << t.transcript();
  ASSERT_TRUE(t.WaitFor("RTSP port [554]: "));
  const int rtsp = FreePort();
  t.Type(std::to_string(rtsp));
  for (const char* name : {"HTTP", "MMS", "LMA", "Admin", "Monitor"}) {
    // Defaults vary, so the prompt is matched in two parts around them.
    ASSERT_TRUE(t.WaitFor(std::string(name) + " port [")) << name << t.transcript();
    ASSERT_TRUE(t.WaitFor("]: "));
    t.Type(std::to_string(FreePort()));
  }

  ASSERT_TRUE(t.WaitFor("The administrator's login to the server:")) << t.transcript();
  ASSERT_TRUE(t.WaitFor("Username [admin]: "));
  t.Type("boss");
  ASSERT_TRUE(t.WaitFor("Password []: "));
  t.Type("hidden-one");
  ASSERT_TRUE(t.WaitFor("Confirm Password []: "));
  t.Type("hidden-two");
  ASSERT_TRUE(t.WaitFor("Passwords don't match!")) << t.transcript();
  ASSERT_TRUE(t.WaitFor("Press [Enter] to try again."));
  // After a mismatch the whole login is asked again, and the default becomes the name typed
  // before, "boss".
  t.Type("");
  ASSERT_TRUE(t.WaitFor("Username [boss]: ")) << t.transcript();
  t.Type("");
  ASSERT_TRUE(t.WaitFor("Password []: "));
  t.Type("hidden-one");
  ASSERT_TRUE(t.WaitFor("Confirm Password []: "));
  t.Type("hidden-one");

  ASSERT_TRUE(t.WaitFor("The live encoders' login to the server:")) << t.transcript();
  ASSERT_TRUE(t.WaitFor("Username [encoder]: "));
  t.Type("studio");
  ASSERT_TRUE(t.WaitFor("Password []: "));
  t.Type("enc-secret");
  ASSERT_TRUE(t.WaitFor("Confirm Password []: "));
  t.Type("enc-secret");

  ASSERT_TRUE(t.WaitFor("Vireo Server installed in " + dir)) << t.transcript();
  EXPECT_EQ(t.Finish(), 0) << t.transcript();

  // Typed passwords must not reach the transcript, which proves echo was off. The user name, by
  // contrast, is echoed.
  EXPECT_EQ(t.transcript().find("hidden-"), std::string::npos) << "a password was echoed";
  EXPECT_EQ(t.transcript().find("enc-secret"), std::string::npos) << "a password was echoed";
  EXPECT_NE(t.transcript().find("boss"), std::string::npos) << "the user name is echoed";
  EXPECT_EQ(ReadFile(dir + "/adm_b_db/users/boss"), "hidden-one;*;1\n");
  EXPECT_EQ(ReadFile(dir + "/enc_b_db/users/studio"), "enc-secret;*;1\n");
  EXPECT_NE(
      ReadFile(dir + "/vxserver.cfg").find("<Var RTSPPort=\"" + std::to_string(rtsp) + "\"/>"),
      std::string::npos);
  EXPECT_FALSE(Exists(start_ + "/cvsetup"));
  // Both passwords were typed, so nothing was generated and no notes file is written.
  EXPECT_FALSE(Exists(dir + "/installer-passwords.txt"));
}

TEST_F(InstallTest, InstallDirectoryAnswersAreCheckedAtThePrompt) {
  ASSERT_TRUE(WriteFile(start_ + "/file", "not a folder\n"));
  Terminal t(start_, kImage);
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.WaitFor("(yes/no) [no]: ")) << t.transcript();
  t.Type("yes");
  struct Answer {
    std::string typed;
    std::string refusal;
  };
  // "cvsetup" already exists as the extraction directory while the questions are asked. '<' is
  // refused because vxserver.cfg cannot carry it.
  const Answer refused[] = {
      {"cvsetup/x", "lies inside the installer's own extraction directory"},
      {"cvsetup", "lies inside the installer's own extraction directory"},
      {"file/srv", "file is not a directory; try again."},
      {"a<b", "DefInstallPath holds '<', which vxserver.cfg cannot carry; try again."},
  };
  for (const Answer& a : refused) {
    ASSERT_TRUE(t.WaitFor("Install directory [")) << a.typed << t.transcript();
    ASSERT_TRUE(t.WaitFor("]: "));
    t.Type(a.typed);
    ASSERT_TRUE(t.WaitFor(a.refusal)) << a.typed << t.transcript();
  }
  ASSERT_TRUE(t.WaitFor("Install directory [")) << t.transcript();
  ASSERT_TRUE(t.WaitFor("]: "));
  t.Type("srv");
  ASSERT_TRUE(t.WaitFor("RTSP port [554]: ")) << t.transcript();
  // Even the accepted "srv" is not created yet, so the only things in the folder are the
  // extraction directory and the test's file.
  EXPECT_EQ(RunCommand("ls -A", start_).out, "cvsetup\nfile\n") << "nothing made while asking";
}

TEST_F(InstallTest, RefusedLicenceInstallsNothing) {
  Terminal t(start_, kImage);
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.WaitFor("(yes/no) [no]: ")) << t.transcript();
  // An answer other than yes or no asks again and does not count as a refusal.
  t.Type("maybe");
  ASSERT_TRUE(t.WaitFor("Please answer yes or no.")) << t.transcript();
  ASSERT_TRUE(t.WaitFor("(yes/no) [no]: "));
  t.Type("no");
  ASSERT_TRUE(t.WaitFor("The licence agreement was not accepted; nothing was installed."))
      << t.transcript();
  // A refused licence exits with 2 and removes the extraction directory, leaving the start folder
  // empty.
  EXPECT_EQ(t.Finish(), 2);
  EXPECT_FALSE(Exists(start_ + "/cvsetup"));
  EXPECT_EQ(RunCommand("ls -A | wc -l", start_).out, "0\n");
}

}  // namespace
