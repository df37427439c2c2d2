// The installer's questions through the real image on a pseudo-terminal: an
// install directory is refused where it is given, with its reason, and asked
// again with the earlier good default; the logins offer the user names an
// unattended run takes; Ctrl-C at any question gives the terminal back and
// changes nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_util.h"
#include "testutil.h"

namespace {

using e2e::FreePort;
using e2e::Terminal;
using namespace testutil;

/// An empty tmpfs at `dir` (made first), mounted with `flags` and `options`,
/// unmounted on destruction.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& dir, unsigned long flags, const char* options) : dir_(dir) {
    mounted_ = RunCommand("mkdir -p " + Quote(dir)).status == 0 &&
               mount("tmpfs", dir.c_str(), "tmpfs", flags, options) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

/// A start folder holding a link that leads into the extraction directory
/// once the image has made it ("inside" does not exist even then).
class QuestionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Exists(e2e::Image())) << "build the image target first";
    start_ = tmp_ / "start";
    ASSERT_EQ(RunCommand("mkdir -p " + Quote(start_) + " && ln -s cvsetup/inside " +
                         Quote(start_ + "/into"))
                  .status,
              0);
  }

  /// Waits for the install-directory question with `shown` as its default.
  static bool AtDirQuestion(Terminal* t, const std::string& shown) {
    return t->WaitFor("Install directory [" + shown + "]: ");
  }

  /// True when only what the run started with is left in the start folder,
  /// waiting a little for the clean-up, which may finish in the background.
  bool StartFolderAsBefore() const {
    for (int i = 0; i < 100; ++i) {
      if (RunCommand("ls -A | grep -v '[.]ini$'", start_).out == "into\n") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  TempDir tmp_;
  std::string start_;
};

TEST_F(QuestionsTest, RefusedDirectoriesAreAskedAgainWithTheEarlierGoodDefault) {
  TmpfsMount ro(tmp_ / "ro", MS_RDONLY, "size=64k");
  TmpfsMount small(tmp_ / "small", 0, "size=8k");
  if (!ro.mounted() || !small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  Terminal t(start_, e2e::Image());
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.WaitFor("(yes/no) [no]: ")) << t.transcript();
  t.Type("yes");
  struct Answer {
    std::string typed;
    std::string refusal;  ///< the whole line shown at once
  };
  const Answer refused[] = {
      {"/proc/nope", "/proc is not a place to install; try again."},
      {"/sys/kernel/vireo", "/sys is not a place to install; try again."},
      {"/dev/shm/vireo", "/dev is not a place to install; try again."},
      {tmp_ / "ro", tmp_ / "ro is on a read-only file system; try again."},
      {tmp_ / "ro/srv", tmp_ / "ro/srv is on a read-only file system; try again."},
      {"into", "the install directory " + start_ +
                   "/into lies inside the installer's own extraction directory, which is "
                   "removed at the end; try again."},
      {"into/deeper", "lies inside the installer's own extraction directory"},
      {tmp_ / "small/srv", "not enough free space for " + tmp_ / "small/srv: about "},
  };
  // The first default is the start folder; a refusal keeps the default.
  for (const Answer& a : refused) {
    ASSERT_TRUE(AtDirQuestion(&t, start_)) << a.typed << "\n" << t.transcript();
    t.Type(a.typed);
    ASSERT_TRUE(t.WaitFor(a.refusal, 5)) << a.typed << "\n" << t.transcript();
  }
  // An empty answer takes the default, which is checked like a typed one.
  ASSERT_TRUE(AtDirQuestion(&t, start_)) << t.transcript();
  t.Type("");
  ASSERT_TRUE(t.WaitFor("RTSP port [554]: ")) << t.transcript();
  EXPECT_EQ(t.transcript().find("/proc/nope]"), std::string::npos) << t.transcript();
  EXPECT_EQ(RunCommand("ls -A", start_).out, "cvsetup\ninto\n") << "nothing made while asking";
  EXPECT_EQ(RunCommand("ls -A " + Quote(start_ + "/cvsetup")).out.find("inside"),
            std::string::npos);
}

TEST_F(QuestionsTest, AGivenDirectoryIsCheckedBeforeAnythingIsAsked) {
  TmpfsMount ro(tmp_ / "ro", MS_RDONLY, "size=64k");
  if (!ro.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  // Interactive: the reason comes before the licence, and the question
  // offers the usual default instead of the refused directory.
  {
    Terminal t(start_, e2e::Image(), {"-d", tmp_ / "ro/srv"});
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.WaitFor("Error: " + tmp_.path() +
                          "/ro/srv is on a read-only file system; you will be asked for another "
                          "install directory."))
        << t.transcript();
    ASSERT_TRUE(t.WaitFor("VIREO SERVER SAMPLE LICENCE AGREEMENT")) << t.transcript();
    ASSERT_TRUE(t.WaitFor("(yes/no) [no]: "));
    t.Type("yes");
    ASSERT_TRUE(AtDirQuestion(&t, start_)) << t.transcript();
    t.Type("srv");
    ASSERT_TRUE(t.WaitFor("RTSP port [554]: ")) << t.transcript();
  }
  // Unattended: the directory is the first thing checked, before the ports
  // (this config file's HTTP port is out of range) and before any change.
  ASSERT_TRUE(WriteFile(start_ + "/bad-port.ini", e2e::ConfigWithPorts("HTTPPort=70000\n")));
  struct Case {
    std::string args;
    std::string says;
  };
  const Case cases[] = {
      {"-s -cfg bad-port.ini -d /proc/nope", "Error: /proc is not a place to install\n"},
      {"-s -cfg bad-port.ini -d /sys/kernel/vireo", "Error: /sys is not a place to install\n"},
      {"-s -cfg bad-port.ini -d " + Quote(tmp_ / "ro"),
       "Error: " + tmp_ / "ro is on a read-only file system\n"},
      {"-s -cfg bad-port.ini -d into",
       "Error: the install directory " + start_ +
           "/into lies inside the installer's own extraction directory"},
      {"-s -cfg bad-port.ini -d into/deeper", "lies inside the installer's own extraction"},
  };
  for (const Case& c : cases) {
    RunResult r = RunCommand(Quote(e2e::Image()) + " " + c.args, start_);
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(r.err.find("HTTP port"), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(r.err.find("can't cd"), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_TRUE(StartFolderAsBefore()) << c.args << RunCommand("ls -A", start_).out;
  }
}

TEST_F(QuestionsTest, LoginsOfferTheUnattendedUserNamesAndRefuseEmptyPasswords) {
  // The directory is typed from the home directory, as a shell user would.
  const std::string dir = tmp_ / "srv";
  const char* home = std::getenv("HOME");
  const std::string oldHome = home != nullptr ? home : "";
  setenv("HOME", tmp_.path().c_str(), 1);
  Terminal t(start_, e2e::Image());
  if (home != nullptr) {
    setenv("HOME", oldHome.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.WaitFor("(yes/no) [no]: ")) << t.transcript();
  t.Type("yes");
  ASSERT_TRUE(AtDirQuestion(&t, start_)) << t.transcript();
  t.Type("~/srv");
  for (const char* name : {"RTSP", "HTTP", "MMS", "LMA", "Admin", "Monitor"}) {
    ASSERT_TRUE(t.WaitFor(std::string(name) + " port [")) << name << t.transcript();
    ASSERT_TRUE(t.WaitFor("]: "));
    t.Type(std::to_string(FreePort()));
  }
  ASSERT_TRUE(t.WaitFor("The administrator's login to the server:")) << t.transcript();
  ASSERT_TRUE(t.WaitFor("Username [admin]: ")) << t.transcript();
  t.Type("");
  ASSERT_TRUE(t.WaitFor("Password []: "));
  EXPECT_FALSE(t.Echoes()) << "the password is typed hidden";
  t.Type("");
  ASSERT_TRUE(t.WaitFor(
      "A password is required: an empty one would leave the administrator login open; try "
      "again."))
      << t.transcript();
  ASSERT_TRUE(t.WaitFor("Password []: "));
  t.Type("adm-pass");
  ASSERT_TRUE(t.WaitFor("Confirm Password []: "));
  t.Type("adm-pass");
  ASSERT_TRUE(t.WaitFor("The live encoders' login to the server:")) << t.transcript();
  ASSERT_TRUE(t.WaitFor("Username [encoder]: ")) << t.transcript();
  t.Type("a/b");
  ASSERT_TRUE(t.WaitFor("EncoderUserID is not a valid user name: it contains '/'; try again."))
      << t.transcript();
  // A refused name is not offered back.
  ASSERT_TRUE(t.WaitFor("Username [encoder]: ")) << t.transcript();
  t.Type("");
  ASSERT_TRUE(t.WaitFor("Password []: "));
  t.Type("enc-pass");
  ASSERT_TRUE(t.WaitFor("Confirm Password []: "));
  t.Type("enc-pass");
  ASSERT_TRUE(t.WaitFor("Vireo Server installed in " + dir)) << t.transcript();
  EXPECT_EQ(t.Finish(), 0) << t.transcript();
  EXPECT_EQ(t.transcript().find("-pass"), std::string::npos) << "a password was echoed";
  EXPECT_EQ(ReadFile(dir + "/adm_b_db/users/admin"), "adm-pass;*;1\n");
  EXPECT_EQ(ReadFile(dir + "/enc_b_db/users/encoder"), "enc-pass;*;1\n");
  EXPECT_TRUE(t.Echoes());
}

TEST_F(QuestionsTest, CtrlCAtAnyQuestionChangesNothingAndGivesTheTerminalBack) {
  const std::string dir = tmp_ / "srv";
  // How far the run is answered before Ctrl-C comes, by the question it
  // then waits at; last, SIGTERM at the install directory.
  const char* const questions[] = {"licence",  "directory",    "port",   "user name",
                                   "password", "confirmation", "SIGTERM"};
  for (const char* question : questions) {
    SCOPED_TRACE(question);
    const std::string at = question;
    Terminal t(start_, e2e::Image());
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.WaitFor("(yes/no) [no]: ")) << t.transcript();
    if (at != "licence") {
      t.Type("yes");
      ASSERT_TRUE(AtDirQuestion(&t, start_)) << t.transcript();
    }
    if (at != "licence" && at != "directory" && at != "SIGTERM") {
      t.Type(dir);
      ASSERT_TRUE(t.WaitFor("RTSP port [554]: ")) << t.transcript();
    }
    if (at == "user name" || at == "password" || at == "confirmation") {
      t.Type(std::to_string(FreePort()));
      for (const char* name : {"HTTP", "MMS", "LMA", "Admin", "Monitor"}) {
        ASSERT_TRUE(t.WaitFor(std::string(name) + " port [")) << name << t.transcript();
        ASSERT_TRUE(t.WaitFor("]: "));
        t.Type(std::to_string(FreePort()));
      }
      ASSERT_TRUE(t.WaitFor("Username [admin]: ")) << t.transcript();
    }
    if (at == "password" || at == "confirmation") {
      t.Type("boss");
      ASSERT_TRUE(t.WaitFor("Password []: ")) << t.transcript();
      ASSERT_FALSE(t.Echoes());
    }
    if (at == "confirmation") {
      t.Type("secret");
      ASSERT_TRUE(t.WaitFor("Confirm Password []: ")) << t.transcript();
      ASSERT_FALSE(t.Echoes());
    }
    if (at == "SIGTERM") {
      kill(t.pid(), SIGTERM);
      ASSERT_TRUE(t.WaitFor("Installation stopped by signal Terminated; nothing was changed.", 10))
          << t.transcript();
      EXPECT_EQ(t.Finish(), 128 + SIGTERM) << t.transcript();
    } else {
      t.Keys("\x03");
      ASSERT_TRUE(t.WaitFor("Installation stopped by Ctrl-C; nothing was changed.", 10))
          << t.transcript();
      EXPECT_EQ(t.Finish(), 130) << t.transcript();
    }
    EXPECT_TRUE(t.Echoes()) << "the terminal shows what is typed again";
    EXPECT_EQ(t.rest().find("Error:"), std::string::npos) << t.rest();
    EXPECT_EQ(t.rest().find("restored"), std::string::npos) << t.rest();
    EXPECT_EQ(t.transcript().find("The licence agreement was not accepted"), std::string::npos);
    EXPECT_FALSE(Exists(dir));
    EXPECT_TRUE(StartFolderAsBefore()) << RunCommand("ls -A", start_).out;
  }
}

}  // namespace
