// The installer object's construction, defaults, install directory and realms.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "inst_dump.h"
#include "inst_test_util.h"
#include "servinstlib/servinstlib.h"

namespace {

using insttest::CwdGuard;
using insttest::Settings;
using namespace testutil;

// A port entry is written as port/selected. The length check keeps a key named just "Port" out of
// the port branch.
TEST(InstallerSettings, ConstructionLeavesEverythingAbsentButTheBackupFlag) {
  ServerInstaller inst;
  // Settings reads through both pointers, so they must exist before the loop.
  ASSERT_NE(inst.PortTable, nullptr);
  ASSERT_NE(inst.Console, nullptr);
  for (const auto& kv : Settings(inst)) {
    if (kv.first.size() > 4 && kv.first.compare(kv.first.size() - 4, 4, "Port") == 0) {
      EXPECT_EQ(kv.second, "0/0") << kv.first;
    } else if (kv.first == "BackupOldFiles") {
      EXPECT_EQ(kv.second, "1");
    } else if (kv.first == "SilentInstall" || kv.first == "NonInteractiveInstall" ||
               kv.first == "DebugInstall") {
      EXPECT_EQ(kv.second, "0") << kv.first;
    } else {
      EXPECT_EQ(kv.second, "(absent)") << kv.first;
    }
  }
}

// SetDefaults fills the ports, the file names, the logging style and the install directory, and it
// leaves fields that were already set, and the flags, as they were.
TEST(InstallerSettings, DefaultsFillPortsNamesAndDirectoryAndKeepTheRest) {
  TempDir tmp;
  ASSERT_TRUE(MakeDirs(tmp / "opt/media/cvsetup"));
  CwdGuard cwd;
  // DefInstallPath is derived from the working directory, so the test enters .../opt/media/cvsetup
  // and expects its parent.
  ASSERT_EQ(chdir((tmp / "opt/media/cvsetup").c_str()), 0);

  ServerInstaller inst;
  inst.AdminUserID = "admin";
  inst.AdminPassword = "secret";
  inst.BackupOldFilesFlag = 0;
  inst.DebugInstall = 3;
  inst.SetDefaults();
  std::map<std::string, std::string> s = Settings(inst);

  EXPECT_EQ(s["MonitorPort"], "9090/1");
  EXPECT_EQ(s["RTSPPort"], "554/0");
  EXPECT_EQ(s["LMAPort"], "7070/0");
  EXPECT_EQ(s["HTTPPort"], "80/0");
  EXPECT_EQ(s["MMSPort"], "1755/0");
  // The Admin port is drawn at random between 10000 and 29999 and left unselected, unlike the
  // Monitor slot.
  const int admin = inst.GetInstPort(kAdminPort);
  EXPECT_GE(admin, 10000);
  EXPECT_LE(admin, 29999);
  EXPECT_EQ(inst.PortTable[kAdminPort].selected, 0);

  EXPECT_EQ(s["ServerConfigFileName"], "vxserver.cfg");
  EXPECT_EQ(s["DefaultConfigFileName"], "default.cfg");
  EXPECT_EQ(s["LoggingStyle"], "5");
  EXPECT_EQ(s["DefInstallPath"], tmp / "opt/media");

  EXPECT_EQ(s["AdminUserID"], "admin");
  EXPECT_EQ(s["AdminPassword"], "secret");
  EXPECT_EQ(s["EncoderPassword"], "(absent)");
  EXPECT_EQ(s["InstallerConfigPath"], "(absent)");
  EXPECT_EQ(s["BackupOldFiles"], "0");
  EXPECT_EQ(s["DebugInstall"], "3");
  EXPECT_EQ(s["SilentInstall"], "0");
  EXPECT_EQ(s["NonInteractiveInstall"], "0");
}

// A second SetDefaults puts the RTSP port back to 554 but keeps the selected mark that SetInstPort
// set. HTTP stays unselected, so SetDefaults does not select those slots itself.
TEST(InstallerSettings, DefaultsAgainResetPortsButKeepSelectedMarks) {
  ServerInstaller inst;
  inst.SetDefaults();
  inst.SetInstPort(kRTSPPort, 8554);
  inst.SetDefaults();
  EXPECT_EQ(inst.GetInstPort(kRTSPPort), 554);
  EXPECT_EQ(inst.PortTable[kRTSPPort].selected, 1);
  EXPECT_EQ(inst.PortTable[kHTTPPort].selected, 0);
}

struct DirCase {
  const char* what;
  const char* subdir;    ///< under the temporary folder; null: see `absolute`
  const char* absolute;  ///< used when subdir is null
  bool removeAfterEntering;
  const char* expected;  ///< "{tmp}" stands for the temporary folder
};

// Worked cases: in .../opt/media/cvsetup the result is .../opt/media. The root and a working
// directory that has been removed both give an empty result that is still set.
TEST(InstallerSettings, DefaultDirIsTheParentOfTheWorkingDirectory) {
  const DirCase cases[] = {
      {"nested", "opt/media/cvsetup", nullptr, false, "{tmp}/opt/media"},
      {"directly in the folder", "cvsetup", nullptr, false, "{tmp}"},
      {"the root", nullptr, "/", false, ""},
      {"working directory removed", "gone/cvsetup", nullptr, true, ""},
  };
  for (const DirCase& c : cases) {
    TempDir tmp;
    CwdGuard cwd;
    // "{tmp}" in the expected value is expanded to this case's temporary folder.
    const std::string dir = c.subdir != nullptr ? tmp / c.subdir : c.absolute;
    if (c.subdir != nullptr) {
      ASSERT_TRUE(MakeDirs(dir)) << c.what;
    }
    ASSERT_EQ(chdir(dir.c_str()), 0) << c.what;
    if (c.removeAfterEntering) {
      ASSERT_EQ(rmdir(dir.c_str()), 0) << c.what;
    }

    ServerInstaller inst;
    // The result starts as "before", so an empty expected value proves that SetDefaultDir wrote it
    // rather than leaving it unchanged.
    InstText result("before");
    inst.SetDefaultDir(result);
    ASSERT_TRUE(result.IsSet()) << c.what;
    EXPECT_EQ(result.get(), insttest::Expand(c.expected, tmp.path())) << c.what;
  }
}

TEST(InstallerSettings, DefaultDirOfAWorkingDirectoryBeyond4094Characters) {
  TempDir tmp;
  CwdGuard cwd;
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  // Built one level at a time: the whole path is too long for mkdir.
  std::string deep = tmp.path();
  const std::string component(200, 'd');
  // mkdir and chdir each take one relative component, so no single call sees the full path. deep
  // keeps the absolute path, which is the parent of cvsetup that SetDefaultDir must return.
  while (deep.size() < 5000) {
    ASSERT_EQ(mkdir(component.c_str(), 0755), 0);
    ASSERT_EQ(chdir(component.c_str()), 0);
    deep += "/" + component;
  }
  ASSERT_EQ(mkdir("cvsetup", 0755), 0);
  ASSERT_EQ(chdir("cvsetup"), 0);

  ServerInstaller inst;
  InstText result;
  inst.SetDefaultDir(result);
  ASSERT_TRUE(result.IsSet());
  EXPECT_EQ(result.get(), deep);
}

/// Runs SetDefaults in a child with a host name of its own; gives the child's
/// settings, or "SKIP: why" when the host name can't be set here.
std::string DefaultsUnderHostName(const std::string& hostName) {
  // unshare with CLONE_NEWUTS gives the child a host name of its own, so sethostname leaves the
  // machine's name alone. Without the right privilege the child reports SKIP with the errno text.
  const RunResult r = RunInChild([&] {
    std::string report;
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(hostName.data(), hostName.size()) != 0) {
      report = std::string("SKIP: ") + std::strerror(errno);
    } else {
      ServerInstaller inst;
      inst.SetDefaults();
      for (const auto& kv : Settings(inst)) {
        // Only HostName and the keys containing "Realm" are kept, in the map's sorted order, which
        // is the order of the expected strings.
        if (kv.first == "HostName" || kv.first.find("Realm") != std::string::npos) {
          report += kv.first + "=" + kv.second + "\n";
        }
      }
    }
    // The report reaches the parent through standard output. The child exits with 0 only when the
    // whole report was written.
    return std::fwrite(report.data(), 1, report.size(), stdout) == report.size() ? 0 : 1;
  });
  if (r.status != 0) return "child failed";
  return r.out;
}

// An empty host name leaves HostName empty and puts the fixed word in front of each realm suffix.
TEST(InstallerSettings, RealmsTakeTheHostNameOrTheFixedWord) {
  const struct {
    const char* hostName;
    const char* expected;
  } cases[] = {
      {"media1",
       "AdminRealm=media1.AdminRealm\nCDistRealm=media1.CDistRealm\n"
       "ContentRealm=media1.ContentRealm\nEncoderRealm=media1.EncoderRealm\n"
       "HostName=media1\nRBSEncoderRealm=media1.RBSEncoderRealm\n"
       "WMEncoderRealm=media1.WMEncoderRealm\n"},
      {"",
       "AdminRealm=VireoServer.AdminRealm\nCDistRealm=VireoServer.CDistRealm\n"
       "ContentRealm=VireoServer.ContentRealm\nEncoderRealm=VireoServer.EncoderRealm\n"
       "HostName=\nRBSEncoderRealm=VireoServer.RBSEncoderRealm\n"
       "WMEncoderRealm=VireoServer.WMEncoderRealm\n"},
  };
  for (const auto& c : cases) {
    const std::string got = DefaultsUnderHostName(c.hostName);
    // The skip ends the whole test at the first case whose host name cannot be set.
    if (got.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << "no host name of our own: " << got;
    EXPECT_EQ(got, c.expected) << "host name \"" << c.hostName << "\"";
  }
}

/// A console that counts how often it is destroyed.
class CountingConsole : public ConsoleUI {
 public:
  explicit CountingConsole(int* destroyed) : destroyed_(destroyed) {}
  // The shared counter goes up each time the console is destroyed, so the test can read it after
  // the installer is gone.
  ~CountingConsole() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

// The installer's destructor must delete the console that was put in exactly once. SetDefaults
// runs in between to show that it neither replaces nor frees the console.
TEST(InstallerSettings, DestructionReleasesTheConsoleOnce) {
  int destroyed = 0;
  {
    ServerInstaller inst;
    // The console made by construction is deleted first, so it is not lost when the pointer is
    // overwritten.
    delete inst.Console;
    inst.Console = new CountingConsole(&destroyed);
    inst.SetDefaults();
  }
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
