// FormatConfigFile and CreateConfigFile of the installer object: the text fed
// from the settings and the file written inside the install directory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "generators/installer_harness.h"
#include "generators/template_fixture.h"

namespace {

// SetUp fills every setting the config text needs, so each test starts from a complete set and
// changes only what it tests.
class ConfigFileTest : public harness::InstallerTest {
 protected:
  void SetUp() override {
    InstallerTest::SetUp();
    SetSettings();
  }

  void SetSettings() {
    // Every slot its own port, marked or not: only the port number counts.
    const int ports[kPortCount] = {9090, 554, 7070, 80, 1755, 17263};
    // The six slots get 9090, 554, 7070, 80, 1755 and 17263, and i % 2 alternates the second field
    // 0, 1, 0, 1, 0, 1.
    for (int i = 0; i < kPortCount; ++i) inst_.PortTable[i] = PortSlot{ports[i], i % 2};
    inst_.AdminPassword = "admin-pw";
    inst_.MonitorPassword = "monitor-pw";
    inst_.EncoderPassword = "encoder-pw";
    inst_.LoggingStyle = "5";
    inst_.AdminRealm = "h.AdminRealm";
    inst_.EncoderRealm = "h.EncoderRealm";
    inst_.RBSEncoderRealm = "h.RBSEncoderRealm";
    inst_.WMEncoderRealm = "h.WMEncoderRealm";
    inst_.CDistRealm = "h.CDistRealm";
    inst_.ContentRealm = "h.ContentRealm";
    inst_.HostName = "h.example";
  }

  /// The text the settings must give, with `adHost` for the ad host.
  std::string Expected(const std::string& adHost) {
    auto port = [this](int index) { return std::to_string(inst_.PortTable[index].port); };
    return fixture::Fill(fixture::Load("vxserver_cfg.fixture"),
                         {{"InstallDir", installDir_ + "/"},
                          {"RTSPPort", port(kRTSPPort)},
                          {"LMAPort", port(kLMAPort)},
                          {"HTTPPort", port(kHTTPPort)},
                          {"MMSPort", port(kMMSPort)},
                          {"MonitorPort", port(kMonitorPort)},
                          {"AdminPort", port(kAdminPort)},
                          {"MonitorPassword", inst_.AdminPassword.get()},
                          {"LoggingStyle", inst_.LoggingStyle.get()},
                          {"AdminRealm", inst_.AdminRealm.get()},
                          {"EncoderRealm", inst_.EncoderRealm.get()},
                          {"RBSEncoderRealm", inst_.RBSEncoderRealm.get()},
                          {"WMEncoderRealm", inst_.WMEncoderRealm.get()},
                          {"LiveEncoderPassword", inst_.AdminPassword.get()},
                          {"CDistRealm", inst_.CDistRealm.get()},
                          {"ContentRealm", inst_.ContentRealm.get()},
                          {"HostName", inst_.HostName.get()},
                          {"ProductName", fixture::kProductName},
                          {"AdHost", adHost}});
  }

  /// The names in the temporary folder and the install directory.
  std::string Listing() { return testutil::RunCommand("ls -A . inst", tmp_.path()).out; }
};

TEST_F(ConfigFileTest, FormatConfigFileFeedsEachSettingToItsPlace) {
  const char* text = nullptr;
  std::string out = StdoutOf([&] { text = inst_.FormatConfigFile(); });
  ASSERT_NE(text, nullptr);
  // Comparing two const char* compares addresses: the returned text is the buffer stored in
  // ServerConfigText. Comparing with a std::string compares content.
  EXPECT_EQ(text, inst_.ServerConfigText.get());
  EXPECT_EQ(text, Expected(fixture::ConfigAdHost(text)));
  // The file carries the admin password in both password places.
  EXPECT_EQ(std::string(text).find("monitor-pw"), std::string::npos);
  EXPECT_EQ(std::string(text).find("encoder-pw"), std::string::npos);
  EXPECT_EQ(out, "");
}

TEST_F(ConfigFileTest, FormatConfigFileMakesANewCopyEachCall) {
  const char* first = inst_.FormatConfigFile();
  ASSERT_NE(first, nullptr);
  inst_.AdminRealm = "changed";
  const char* second = inst_.FormatConfigFile();
  ASSERT_NE(second, nullptr);
  // The pointers differ, so the second call made a new buffer, and that new buffer is the stored
  // one.
  EXPECT_NE(first, second);
  EXPECT_EQ(second, inst_.ServerConfigText.get());
  EXPECT_EQ(second, Expected(fixture::ConfigAdHost(second)));
}

TEST_F(ConfigFileTest, WritesTheTextUnderARelativeOrAbsoluteName) {
  struct {
    std::string name;  // as given
    std::string path;  // where the file must appear
  } cases[] = {
      {"vxserver.cfg", installDir_ + "/vxserver.cfg"},
      {tmp_ / "elsewhere.cfg", tmp_ / "elsewhere.cfg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // -2 is not a result the checks accept, so a call that never ran shows up.
    int result = -2;
    std::string out = StdoutOf([&] { result = inst_.CreateConfigFile(c.name.c_str()); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "");
    std::string written = testutil::ReadFile(c.path);
    EXPECT_EQ(written, Expected(fixture::ConfigAdHost(written)));
    EXPECT_EQ(written, inst_.ServerConfigText.get());
    // A relative name lands in installDir_, and an absolute name is used as given. The file is
    // 0600 either way.
    EXPECT_EQ(Mode(c.path, S_IFREG), 0600) << "the file holds the admin password";
  }
}

TEST_F(ConfigFileTest, ReplacesAnExistingFileAndNeverWritesThroughALink) {
  std::string outside = tmp_ / "outside.txt";
  ASSERT_TRUE(testutil::WriteFile(outside, "keep me\n"));
  // old.cfg starts with 30000 bytes, so any leftover bytes after the rewrite would make the
  // read-back differ from the text.
  ASSERT_TRUE(testutil::WriteFile(installDir_ + "/old.cfg", std::string(30000, 'x')));
  ASSERT_EQ(symlink(outside.c_str(), (installDir_ + "/vxserver.cfg").c_str()), 0);

  EXPECT_EQ(inst_.CreateConfigFile("old.cfg"), 0);
  EXPECT_EQ(inst_.CreateConfigFile("vxserver.cfg"), 0);

  for (const char* name : {"old.cfg", "vxserver.cfg"}) {
    SCOPED_TRACE(name);
    std::string path = installDir_ + "/" + name;
    EXPECT_EQ(Mode(path, S_IFREG), 0600) << "not a regular file, or readable by others";
    EXPECT_EQ(testutil::ReadFile(path), inst_.ServerConfigText.get());
  }
  // vxserver.cfg was a link to outside. It must now be a regular file, and outside must still hold
  // "keep me\n".
  EXPECT_EQ(testutil::ReadFile(outside), "keep me\n");
}

TEST_F(ConfigFileTest, FileThatCannotBeCreatedIsReportedEvenWhenSilent) {
  for (int silent : {0, 1}) {
    SCOPED_TRACE(silent);
    inst_.SilentInstall = silent;
    int result = -2;
    // A silent run keeps standard output empty and tells it on standard error.
    const auto out = OutputOf([&] { result = inst_.CreateConfigFile("nodir/vxserver.cfg"); });
    // The message names the path as given, relative, unlike the inner writer's full path below.
    const std::string message = "Error creating nodir/vxserver.cfg (No such file or directory)\n";
    EXPECT_EQ(out.first, silent ? "" : message);
    EXPECT_EQ(out.second, silent ? message : "");
    EXPECT_EQ(result, 0) << "the pinned result hides the failure";
    // The text is formatted even though the file could not be created.
    EXPECT_NE(inst_.ServerConfigText.get(), nullptr);
  }
  EXPECT_EQ(Listing(), ".:\ninst\n\ninst:\n");
}

TEST_F(ConfigFileTest, TheInnerWriterTellsWhyNoFileWasWritten) {
  std::string err;
  for (int silent : {0, 1}) {
    SCOPED_TRACE(silent);
    inst_.SilentInstall = silent;
    const auto out =
        OutputOf([&] { EXPECT_FALSE(inst_.WriteConfigFile("nodir/vxserver.cfg", &err)); });
    // Both I/O failures reach the caller only through err, and the path is made absolute with
    // installDir_.
    EXPECT_EQ(out.first + out.second, "") << "the inner writer shows nothing";
    EXPECT_EQ(err,
              "cannot create " + installDir_ + "/nodir/vxserver.cfg (No such file or directory)");
  }
  EXPECT_EQ(Listing(), ".:\ninst\n\ninst:\n");

  const std::string missing = installDir_ + "/missing";
  inst_.DefInstallPath = missing.c_str();
  EXPECT_FALSE(inst_.WriteConfigFile("vxserver.cfg", &err));
  EXPECT_EQ(err, "cannot enter the install directory " + missing + " (No such file or directory)");

  inst_.DefInstallPath = installDir_.c_str();
  inst_.AdminPassword.Reset();
  inst_.SilentInstall = 1;
  // Unlike the I/O failures, a composing failure also prints. Because the run is silent, it prints
  // on standard error.
  const auto out = OutputOf([&] { EXPECT_FALSE(inst_.WriteConfigFile("vxserver.cfg", &err)); });
  EXPECT_EQ(err, "cannot compose " + installDir_ + "/vxserver.cfg: AdminPassword is not set");
  EXPECT_EQ(out.first, "");
  EXPECT_EQ(out.second, "Error composing the server configuration: AdminPassword is not set\n");

  inst_.AdminPassword = "admin-pw";
  EXPECT_TRUE(inst_.WriteConfigFile("vxserver.cfg", &err));
  EXPECT_EQ(testutil::ReadFile(installDir_ + "/vxserver.cfg"), inst_.ServerConfigText.get());
  // An empty name fails.
  EXPECT_FALSE(inst_.WriteConfigFile("", &err));
}

TEST_F(ConfigFileTest, MissingInstallDirectoryWritesNothing) {
  std::string missing = tmp_ / "missing";
  inst_.DefInstallPath = missing.c_str();
  int result = -2;
  std::string out = StdoutOf([&] { result = inst_.CreateConfigFile("vxserver.cfg"); });
  std::string message = "Error accessing directory " + missing + " (No such file or directory)\n";
  EXPECT_EQ(out, message);
  // Not silent, the result equals the length of the message printed. Silent, nothing is printed
  // and the result is -1.
  EXPECT_EQ(result, static_cast<int>(message.size()));

  inst_.SilentInstall = 1;
  out = StdoutOf([&] { result = inst_.CreateConfigFile("vxserver.cfg"); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(Listing(), ".:\ninst\n\ninst:\n");
}

TEST_F(ConfigFileTest, TextThatCannotBeComposedIsReportedAndWritesNothing) {
  std::string tooLong(64000, 'r');
  struct {
    const char* name;
    InstText ServerInstaller::*setting;
    const char* value;
    const char* message;
  } cases[] = {
      {"absent host name", &ServerInstaller::HostName, nullptr,
       "Error composing the server configuration: HostName is not set\n"},
      {"absent admin password", &ServerInstaller::AdminPassword, nullptr,
       "Error composing the server configuration: AdminPassword is not set\n"},
      {"realm too long", &ServerInstaller::AdminRealm, tooLong.c_str(),
       "Error composing the server configuration: it would be longer than 63999 characters\n"},
  };
  // Each case first formats successfully, so ServerConfigText is set, then breaks one setting
  // through the member pointer. The failure must clear ServerConfigText and create nothing. 64000
  // characters exceeds the 63999 limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetSettings();
    ASSERT_NE(inst_.FormatConfigFile(), nullptr);
    inst_.*c.setting = c.value;
    int result = 0;
    std::string out = StdoutOf([&] { result = inst_.CreateConfigFile("vxserver.cfg"); });
    EXPECT_EQ(out, c.message);
    EXPECT_NE(result, 0);
    EXPECT_EQ(inst_.ServerConfigText.get(), nullptr);
    EXPECT_EQ(Listing(), ".:\ninst\n\ninst:\n");
  }
}

TEST_F(ConfigFileTest, ValuesTheFileCantCarryAreRefusedAndTheOldFileKept) {
  const std::string earlier = "earlier installation\n";
  ASSERT_TRUE(testutil::WriteFile(installDir_ + "/vxserver.cfg", earlier));
  // An install directory with a line break in its name, entered for real.
  const std::string brokenDir = installDir_ + "/a\nb";
  ASSERT_EQ(mkdir(brokenDir.c_str(), 0755), 0);
  struct {
    InstText ServerInstaller::*setting;
    std::string value;
    const char* message;
  } cases[] = {
      {&ServerInstaller::AdminRealm, "R\"/><Var AdminPort=\"1",
       "AdminRealm holds '\"', which vxserver.cfg cannot carry"},
      {&ServerInstaller::ContentRealm, "<x",
       "ContentRealm holds '<', which vxserver.cfg cannot carry"},
      {&ServerInstaller::HostName, "h>", "HostName holds '>', which vxserver.cfg cannot carry"},
      {&ServerInstaller::LoggingStyle, "5&",
       "LoggingStyle holds '&', which vxserver.cfg cannot carry"},
      {&ServerInstaller::AdminPassword, "pw\n<Var/>",
       "AdminPassword holds a control character (0x0a), which vxserver.cfg cannot carry"},
      {&ServerInstaller::CDistRealm, "c\td",
       "CDistRealm holds a control character (0x09), which vxserver.cfg cannot carry"},
      {&ServerInstaller::DefInstallPath, brokenDir,
       "DefInstallPath holds a control character (0x0a), which vxserver.cfg cannot carry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    SetSettings();
    inst_.DefInstallPath = installDir_.c_str();
    inst_.*c.setting = c.value.c_str();
    // Starting from a non-null value, 1, proves that FormatConfigFile itself returned null. The
    // value is never dereferenced.
    const char* text = reinterpret_cast<const char*>(1);
    std::string out = StdoutOf([&] { text = inst_.FormatConfigFile(); });
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(out, std::string("Error composing the server configuration: ") + c.message + "\n");
    EXPECT_EQ(inst_.ServerConfigText.get(), nullptr);

    int result = 0;
    out = StdoutOf([&] { result = inst_.CreateConfigFile("vxserver.cfg"); });
    EXPECT_NE(result, 0);
    EXPECT_EQ(out, std::string("Error composing the server configuration: ") + c.message + "\n");
    // The earlier vxserver.cfg stays as it was, and nothing is written inside brokenDir.
    EXPECT_EQ(testutil::ReadFile(installDir_ + "/vxserver.cfg"), earlier);
    EXPECT_FALSE(testutil::Exists(brokenDir + "/vxserver.cfg"));
  }
}

TEST_F(ConfigFileTest, FileIsOwnerOnlyWhateverTheMask) {
  for (mode_t mask : {000, 022, 077}) {
    SCOPED_TRACE(mask);
    // The file must be 0600 whether the mask would widen the mode (000) or narrow it (077).
    umask(mask);
    ASSERT_EQ(inst_.CreateConfigFile("vxserver.cfg"), 0);
    EXPECT_EQ(Mode(installDir_ + "/vxserver.cfg", S_IFREG), 0600);
  }
}

TEST_F(ConfigFileTest, FailedWriteIsReportedAndLeavesNoFile) {
  // A child limited to 1,000-byte files gets a short write.
  std::string outPath = tmp_ / "child.out";
  // Output is flushed before fork, so buffered text is not written twice, once by each process.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    struct rlimit limit = {1000, 1000};
    // With SIGXFSZ ignored, a write past 1,000 bytes fails with "File too large" instead of
    // killing the child. Exit 2 means the setup itself failed, and _exit skips the test
    // framework's teardown.
    signal(SIGXFSZ, SIG_IGN);
    if (freopen(outPath.c_str(), "w", stdout) == nullptr || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      _exit(2);
    }
    int result = inst_.CreateConfigFile("vxserver.cfg");
    fflush(nullptr);
    _exit(result == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit 0 means CreateConfigFile returned 0 despite the failed write. The message must name the
  // error, and no partial vxserver.cfg may remain.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testutil::ReadFile(outPath), "Error writing vxserver.cfg (File too large)\n");
  EXPECT_FALSE(testutil::Exists(installDir_ + "/vxserver.cfg"));
}

}  // namespace
