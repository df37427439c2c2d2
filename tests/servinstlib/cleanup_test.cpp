// Backups of an earlier installation, clean-up of the extraction directory
// and the licence-agreement text.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "inst_test_util.h"
#include "servinstlib/servinstlib.h"

namespace {

using insttest::CwdGuard;
using insttest::Expand;
using namespace testutil;

/// A host that logs every shell command and runs it only when asked to.
class RecordingInstaller : public ServerInstaller {
 public:
  // Every command is recorded before anything else happens. When run is false, 0 is returned as if
  // the command had succeeded, and nothing executes.
  int System(const char* command) override {
    commands.push_back(command);
    return run ? ServerInstaller::System(command) : 0;
  }
  // Tests clear this to see which commands the installer issues after a first command that did not
  // remove its targets.
  bool run = true;
  std::vector<std::string> commands;
};

// Wraps the out-parameter form of servinst::CurrentDir for use in comparisons.
std::string CurrentDir() {
  std::string dir;
  servinst::CurrentDir(&dir);
  return dir;
}

// After the call, Bin and Plugins have become their .old copies, and the stale Bin.old/stale is
// gone. vxserver.cfg is now vxserver.cfg.old. Lib.old and default.cfg.old, whose current names are
// absent, are removed. other.cfg, named by ServerConfigFileName, is left unchanged.
TEST(Backups, KeepFilesAndTreesAsOldCopiesReplacingEarlierOnes) {
  TempDir tmp;
  const std::string inst = tmp / "inst";
  ASSERT_TRUE(MakeDirs(inst + "/Bin.old/stale"));
  ASSERT_TRUE(MakeDirs(inst + "/Bin"));
  ASSERT_TRUE(MakeDirs(inst + "/Plugins/sub"));
  ASSERT_TRUE(MakeDirs(inst + "/Lib.old"));
  ASSERT_TRUE(MakeDirs(tmp / "elsewhere"));
  ASSERT_TRUE(WriteFile(inst + "/Bin/server", "new binary"));
  ASSERT_TRUE(WriteFile(inst + "/Bin.old/stale/file", "older binary"));
  ASSERT_TRUE(WriteFile(inst + "/Plugins/sub/plugin", "plugin"));
  ASSERT_TRUE(WriteFile(inst + "/Lib.old/lib", "old lib"));
  ASSERT_TRUE(WriteFile(inst + "/vxserver.cfg", "server config"));
  ASSERT_TRUE(WriteFile(inst + "/default.cfg.old", "old default"));
  ASSERT_TRUE(WriteFile(inst + "/other.cfg", "named by the settings, not backed up"));

  CwdGuard cwd;
  // The test starts outside the install path to show that BackupOldFiles works on DefInstallPath
  // and comes back to the starting directory. CwdGuard restores the directory when the test ends.
  ASSERT_EQ(chdir((tmp / "elsewhere").c_str()), 0);
  ServerInstaller installer;
  installer.DefInstallPath = inst.c_str();
  installer.ServerConfigFileName = "other.cfg";
  installer.BackupOldFiles();

  EXPECT_EQ(CurrentDir(), tmp / "elsewhere");
  const std::set<std::string> expected = {
      "Bin.old/",         "Bin.old/server",         "Plugins.old/",
      "Plugins.old/sub/", "Plugins.old/sub/plugin", "vxserver.cfg.old",
      "other.cfg"};
  EXPECT_EQ(TreePaths(inst), expected);
  EXPECT_EQ(ReadFile(inst + "/vxserver.cfg.old"), "server config");
}

TEST(Backups, AnInstallDirectoryThatCantBeEnteredIsReportedUnlessSilent) {
  TempDir tmp;
  CwdGuard cwd;
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  // The same missing path is tried loudly and silently. The message carries the system's error
  // text.
  for (int silent : {0, 1}) {
    RecordingInstaller installer;
    installer.DefInstallPath = (tmp / "missing").c_str();
    installer.SilentInstall = silent;
    insttest::StdoutCapture out;
    installer.BackupOldFiles();
    EXPECT_EQ(out.Text(), silent ? ""
                                 : "Error accessing directory " + (tmp / "missing") +
                                       " (No such file or directory)\n");
    // No shell command is issued when the directory cannot be entered.
    EXPECT_TRUE(installer.commands.empty());
    EXPECT_EQ(CurrentDir(), tmp.path());
  }
}

// Each name is turned into its .old backup whole, replacing a .old folder of the same name. A
// leading dash, quote, command text, glob or newline changes nothing. An absent name returns -1
// and its stale .old is removed. keep.old stays.
TEST(Backups, NamesWithShellCharactersAreBackedUpAsTheyStand) {
  const char* const names[] = {"-a b", "it's", "$(touch pwned)", "x;touch pwned", "*", "a\nb"};
  for (const char* name : names) {
    // A fresh folder for each name, so no run sees another run's files.
    TempDir tmp;
    CwdGuard cwd;
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    const std::string n = name;
    ASSERT_TRUE(WriteFile(tmp / n, "current"));
    ASSERT_TRUE(MakeDirs(tmp / (n + ".old")));
    ASSERT_TRUE(WriteFile(tmp / (n + ".old/inside"), "earlier"));
    ASSERT_TRUE(WriteFile(tmp / "keep.old", "an unrelated backup"));
    ASSERT_TRUE(WriteFile(tmp / "-gone.old", "backup of an absent name"));

    ServerInstaller installer;
    EXPECT_EQ(installer.BackupIfPresent(name), 0) << name;
    EXPECT_EQ(installer.BackupIfPresent("-gone"), -1) << name;
    EXPECT_EQ(TreePaths(tmp.path()), (std::set<std::string>{n + ".old", "keep.old"})) << name;
    EXPECT_EQ(ReadFile(tmp / (n + ".old")), "current") << name;
  }
}

// The host runs in start/cvsetup, and the commands it issues begin with "cd ..". A relative
// installDir therefore names a folder under start, which is why created adds "start/" to relative
// cases.
struct CleanUpCase {
  const char* what;
  const char* installDir;  ///< as given to CleanUp; "{tmp}" is the temporary folder
  const char* created;     ///< where that directory is, relative to the folder
};

TEST(CleanUp, RemovesTheExtractionDirectoryAndExactlyTheInstalledSetup) {
  // Each name would remove more or make a file "pwned" if a shell saw it unquoted.
  const CleanUpCase cases[] = {
      {"blank", "my dir", "start/my dir"},
      {"quote", "it's", "start/it's"},
      {"semicolon", "a;touch pwned;b", "start/a;touch pwned;b"},
      {"command substitution", "$(touch pwned)", "start/$(touch pwned)"},
      {"backquotes", "`touch pwned`", "start/`touch pwned`"},
      {"leading dash", "-rf x", "start/-rf x"},
      {"option name", "--help", "start/--help"},
      {"glob", "*", "start/*"},
      {"newline", "a\ntouch pwned", "start/a\ntouch pwned"},
      {"variable", "$HOME x", "start/$HOME x"},
      {"absolute with everything", "{tmp}/i d/'\"$(touch pwned);*", "i d/'\"$(touch pwned);*"},
  };
  for (const CleanUpCase& c : cases) {
    TempDir tmp;
    const std::string dir = tmp / c.created;
    ASSERT_TRUE(MakeDirs(dir + "/Bin")) << c.what;
    ASSERT_TRUE(WriteFile(dir + "/Bin/setup", "installed setup")) << c.what;
    ASSERT_TRUE(WriteFile(dir + "/Bin/server", "kept")) << c.what;
    ASSERT_TRUE(MakeDirs(tmp / "start/cvsetup/Bin")) << c.what;
    ASSERT_TRUE(WriteFile(tmp / "start/cvsetup/Bin/setup", "extracted")) << c.what;
    // Decoys for a command split at blanks or globbed.
    ASSERT_TRUE(MakeDirs(tmp / "start/decoy/Bin")) << c.what;
    ASSERT_TRUE(WriteFile(tmp / "start/decoy/Bin/setup", "decoy")) << c.what;
    ASSERT_TRUE(WriteFile(tmp / "start/my", "decoy")) << c.what;
    ASSERT_TRUE(WriteFile(tmp / "start/x", "decoy")) << c.what;

    // The expected tree is the current tree minus everything under start/cvsetup/ (14 characters,
    // which also matches the folder's own entry) and minus the installed <created>/Bin/setup.
    std::set<std::string> expected;
    for (const std::string& p : TreePaths(tmp.path())) {
      if (p.compare(0, 14, "start/cvsetup/") != 0 && p != std::string(c.created) + "/Bin/setup") {
        expected.insert(p);
      }
    }

    CwdGuard cwd;
    // The extraction directory CleanUp removes is the one it runs in.
    ASSERT_EQ(chdir((tmp / "start/cvsetup").c_str()), 0) << c.what;
    RecordingInstaller installer;
    installer.CleanUp(Expand(c.installDir, tmp.path()).c_str());
    // Leave the removed directory before walking the tree.
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);  // out of the removed directory
    EXPECT_EQ(TreePaths(tmp.path()), expected) << c.what;
    // The removal succeeded, so no background retry follows the first command.
    EXPECT_EQ(installer.commands.size(), 1u) << c.what << ": nothing left to retry";
  }
}

TEST(CleanUp, WithoutAnInstallDirectoryOnlyTheExtractionDirectoryGoes) {
  TempDir tmp;
  ASSERT_TRUE(MakeDirs(tmp / "cvsetup/Bin"));
  // A folder literally named "(null)" must survive. This shows that a null install directory never
  // becomes part of a path.
  ASSERT_TRUE(MakeDirs(tmp / "(null)/Bin"));
  ASSERT_TRUE(WriteFile(tmp / "(null)/Bin/setup", "kept"));
  CwdGuard cwd;
  ASSERT_EQ(chdir((tmp / "cvsetup").c_str()), 0);
  ServerInstaller installer;
  installer.CleanUp(nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  EXPECT_EQ(TreePaths(tmp.path()),
            (std::set<std::string>{"(null)/", "(null)/Bin/", "(null)/Bin/setup"}));
}

TEST(CleanUp, RetriesInTheBackgroundWhileTheExtractionDirectoryRemains) {
  TempDir tmp;
  ASSERT_TRUE(MakeDirs(tmp / "cvsetup"));
  CwdGuard cwd;
  ASSERT_EQ(chdir((tmp / "cvsetup").c_str()), 0);
  RecordingInstaller installer;
  // With run false, each removal appears to leave the folder in place. The expected strings show
  // the quoting used: single quotes, '\'' for an embedded quote, and "--" before the names.
  installer.run = false;  // as if the removal had failed
  installer.CleanUp("/srv/it's here");
  const std::vector<std::string> expected = {
      "(cd ..; rm -rf -- cvsetup '/srv/it'\\''s here/Bin/setup' 2> /dev/null); ",
      "(cd ..; sleep 2; rm -rf -- cvsetup '/srv/it'\\''s here/Bin/setup' >/dev/null 2>&1) &",
  };
  EXPECT_EQ(installer.commands, expected);

  // Under a first stage that removes the folder itself once this process
  // ends, nothing is left to remove by name later, when another run may
  // have made a folder of that name.
  ASSERT_EQ(setenv("SERVINST_UNPACK_WATCHED", "1", 1), 0);
  RecordingInstaller watched;
  watched.run = false;
  // With SERVINST_UNPACK_WATCHED set to 1, only the first command is issued and the sleeping
  // background retry is left out.
  watched.CleanUp("/srv/it's here");
  // Unset right after the call, so later tests see the variable absent.
  unsetenv("SERVINST_UNPACK_WATCHED");
  EXPECT_EQ(watched.commands, std::vector<std::string>{expected[0]});
}

struct CanaryCase {
  const char* what;
  const char* workDir;  ///< where the host runs, relative to the start folder
  std::vector<std::string> args;
  // The expected exit status of the driver. An unreadable config file ends with 255.
  int status;
};

TEST(CleanUp, AHostOutsideItsOwnUnpackFolderLeavesACvsetupBesideItAlone) {
  // A second stage built on the library, run anywhere but inside ./cvsetup:
  // each way out through the clean-up must leave the canary and the
  // installed Bin/setup as they are, and say nothing of cleaning up.
  const CanaryCase cases[] = {
      {"--version beside the canary", "work", {"--version"}, 0},
      {"--help beside the canary", "work", {"-h"}, 0},
      {"an unreadable config file beside the canary", "work", {"-cfg", "missing.ini"}, 255},
      {"silent --version beside the canary", "work", {"-s", "-v"}, 0},
      // ../cvsetup is a link to the working directory itself: the name is
      // not this folder, so nothing goes, the link's target least of all.
      {"cvsetup a link to the working directory", "linked", {"--version"}, 0},
      // A canary one level down, beside a folder of the working directory's parent.
      {"a cvsetup beside a subfolder", "work/sub", {"--help"}, 0},
  };
  for (const CanaryCase& c : cases) {
    TempDir tmp;
    const std::string start = tmp / "start";
    ASSERT_TRUE(MakeDirs(start + "/work/cvsetup")) << c.what;
    ASSERT_TRUE(MakeDirs(start + "/work/sub")) << c.what;
    ASSERT_TRUE(WriteFile(start + "/work/cvsetup/canary", "someone else's")) << c.what;
    ASSERT_TRUE(MakeDirs(start + "/work/Bin")) << c.what;
    ASSERT_TRUE(WriteFile(start + "/work/Bin/setup", "the user's own program")) << c.what;
    ASSERT_TRUE(MakeDirs(start + "/linked")) << c.what;
    ASSERT_TRUE(MakeDirs(start + "/Bin")) << c.what;
    ASSERT_TRUE(WriteFile(start + "/Bin/setup", "the user's own program")) << c.what;
    ASSERT_TRUE(WriteFile(start + "/linked/mine", "kept")) << c.what;
    // In the link case, start/cvsetup is a relative symlink to start/linked, which is also the
    // host's working directory.
    const bool link = std::string(c.workDir) == "linked";
    if (link) {
      ASSERT_EQ(symlink("linked", (start + "/cvsetup").c_str()), 0) << c.what;
    } else {
      // Otherwise a real start/cvsetup with its own canary sits beside the working folder.
      ASSERT_TRUE(MakeDirs(start + "/cvsetup/Bin")) << c.what;
      ASSERT_TRUE(WriteFile(start + "/cvsetup/canary", "someone else's")) << c.what;
    }
    // The driver's install directory is the working directory's parent, whose
    // Bin/setup the clean-up would remove too.
    const std::set<std::string> before = TreePaths(tmp.path());
    // RunProgram starts the driver binary with these arguments in the given directory and returns
    // its status and both output streams.
    const RunResult r = RunProgram(SERVINST_INST_DRIVER, c.args, start + "/" + c.workDir);
    EXPECT_EQ(r.status, c.status) << c.what << r.out << r.err;
    // The tree must match the snapshot exactly: no canary, setup program or link target may go.
    EXPECT_EQ(TreePaths(tmp.path()), before) << c.what;
    EXPECT_EQ(r.out.find("Cleaning up"), std::string::npos) << c.what << r.out;
    EXPECT_EQ(r.out.find("Done."), std::string::npos) << c.what << r.out;
  }
}

TEST(CleanUp, InsideItsOwnUnpackFolderTheHostStillRemovesIt) {
  for (const char* arg : {"--version", "--help"}) {
    TempDir tmp;
    ASSERT_TRUE(MakeDirs(tmp / "cvsetup/Bin"));
    ASSERT_TRUE(MakeDirs(tmp / "Bin"));
    ASSERT_TRUE(WriteFile(tmp / "Bin/setup", "installed setup"));
    ASSERT_TRUE(WriteFile(tmp / "Bin/keep", "kept"));
    // Run inside its own cvsetup, the driver removes that folder and the parent's Bin/setup, keeps
    // Bin/keep, and says it is cleaning up.
    const RunResult r = RunProgram(SERVINST_INST_DRIVER, {arg}, tmp / "cvsetup");
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_NE(r.out.find("Cleaning up installation files..."), std::string::npos) << arg;
    EXPECT_EQ(TreePaths(tmp.path()), (std::set<std::string>{"Bin/", "Bin/keep"})) << arg;
  }
}

TEST(CleanUp, CalledDirectlyOutsideTheUnpackFolderRunsNoCommand) {
  TempDir tmp;
  ASSERT_TRUE(MakeDirs(tmp / "cvsetup"));
  ASSERT_TRUE(MakeDirs(tmp / "elsewhere"));
  CwdGuard cwd;
  ASSERT_EQ(chdir((tmp / "elsewhere").c_str()), 0);
  RecordingInstaller installer;
  // Called from "elsewhere", not from a cvsetup, CleanUp issues no command at all.
  installer.CleanUp(tmp.path().c_str());
  EXPECT_TRUE(installer.commands.empty());
  EXPECT_TRUE(Exists(tmp / "cvsetup"));
}

TEST(CleanUp, SystemGivesTheCommandStatus) {
  ServerInstaller installer;
  // System returns the raw wait status, so the exit code is read through WIFEXITED and
  // WEXITSTATUS.
  const int status = installer.System("exit 3");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

struct LicenseCase {
  const char* what;
  std::string file;
  // A null value means ExtractLicenseText must return null.
  const char* expected;  ///< null: no text
};

TEST(LicenseText, TheTextBetweenTheMarkersOfTheFirst32768Bytes) {
  // The opening marker is 13 characters and the closing one 14, so 13 + 14 + 1 = 28. The padded
  // pair therefore ends exactly at byte 32,768, and one more dot pushes its last byte past that
  // point.
  const std::string pad(32768 - 28, '.');  // 28: both markers and one character
  const LicenseCase cases[] = {
      {"text with blanks and line breaks",
       "head<LicenseText>\n  Terms\tand\n conditions \n</LicenseText>tail",
       "\n  Terms\tand\n conditions \n"},
      {"one character", "<LicenseText>x</LicenseText>", "x"},
      {"the first pair counts", "<LicenseText>a</LicenseText><LicenseText>b</LicenseText>", "a"},
      {"empty text", "<LicenseText></LicenseText>", nullptr},
      {"end before start", "</LicenseText><LicenseText>x</LicenseText>", nullptr},
      {"no end", "<LicenseText>x", nullptr},
      {"no start", "x</LicenseText>", nullptr},
      {"a zero byte ends the search", std::string("a\0<LicenseText>x</LicenseText>", 30), nullptr},
      {"the pair ends at byte 32,768", pad + "<LicenseText>x</LicenseText>", "x"},
      {"the pair crosses byte 32,768", pad + ".<LicenseText>x</LicenseText>", nullptr},
      {"the pair lies beyond", std::string(40000, ' ') + "<LicenseText>x</LicenseText>", nullptr},
  };
  for (const LicenseCase& c : cases) {
    TempDir tmp;
    ASSERT_TRUE(WriteFile(tmp / "license.txt", c.file)) << c.what;
    ServerInstaller installer;
    insttest::StdoutCapture out;
    char* text = installer.ExtractLicenseText((tmp / "license.txt").c_str());
    // Reading the capture takes the "extracting text" line off standard output, and the result is
    // not needed here.
    out.Text();
    if (c.expected == nullptr) {
      EXPECT_EQ(text, nullptr) << c.what;
    } else {
      ASSERT_NE(text, nullptr) << c.what;
      EXPECT_STREQ(text, c.expected) << c.what;
    }
    // The returned text is freed with delete[], whether it is null or not.
    delete[] text;
  }
}

TEST(LicenseText, NamesTheFileOnStandardOutputEvenWhenSilent) {
  TempDir tmp;
  ServerInstaller installer;
  installer.SilentInstall = 1;
  const std::string path = tmp / "no such file";
  insttest::StdoutCapture out;
  EXPECT_EQ(installer.ExtractLicenseText(path.c_str()), nullptr);
  // The file name is printed even with SilentInstall set and even when the file does not exist.
  EXPECT_EQ(out.Text(), "extracting text from file " + path + "\n");
}

}  // namespace
