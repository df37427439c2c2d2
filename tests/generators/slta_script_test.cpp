// CreateSltaScript of the installer object, and the written script run by
// /bin/sh against a stand-in for the utility.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "generators/installer_harness.h"
#include "generators/newinstalleriqsltascript.h"
#include "generators/template_fixture.h"

namespace {

/// Prints its arguments one per line in brackets and the two variables (with
/// printf, which takes no backslash in them for an escape), then
/// exits with 7 so that the script's own exit status shows it passed on.
const char kStandIn[] =
    "#!/bin/sh\n"
    "echo stand-in ran\n"
    "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
    "printf 'plugins=%s support=%s\\n' \"$SLTA_PLUGIN_PATH\" \"$SLTA_SUPPORT_PATH\"\n"
    "exit 7\n";

class SltaScriptTest : public harness::InstallerTest {
 protected:
  void SetUp() override {
    InstallerTest::SetUp();
    // Bin is made after the base SetUp, so installDir_ already exists; most tests need it because
    // Script() lives inside it.
    ASSERT_EQ(mkdir(Bin().c_str(), 0755), 0);
  }

  std::string Bin() { return installDir_ + "/Bin"; }
  std::string Script() { return installDir_ + "/Bin/slta.sh"; }

  /// Writes the script, expecting result 0 and no output.
  void Create() {
    // Starts at -2 so that the check below fails if the lambda never runs and leaves result
    // untouched.
    int result = -2;
    // Success must print nothing; on an unreadable install directory the call prints instead and
    // returns the message length (see MissingInstallDirectoryIsReportedUnlessSilent).
    std::string out = StdoutOf([&] { result = inst_.CreateSltaScript(); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "");
  }
};

TEST_F(SltaScriptTest, WritesTheTextWithMode0755WhateverTheMask) {
  // A mask of 077 would strip the group and other bits from any mode given at creation, so reading
  // back 0755 shows the final mode does not depend on the mask.
  umask(077);
  Create();
  EXPECT_EQ(Mode(Script(), S_IFREG), 0755);
  std::string written = testutil::ReadFile(Script());
  // CreateScriptFile only builds the text; matching it both as a string and by st_size shows the
  // file holds exactly that text, with nothing cut off or appended.
  const char* text = NewInstallerIQSltaScript::CreateScriptFile(installDir_.c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(written, text);
  struct stat st {};
  ASSERT_EQ(stat(Script().c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), strlen(text));
  EXPECT_NE(written.find("SLTA_PLUGIN_PATH=" + installDir_ + "/Plugins\n"), std::string::npos);
}

TEST_F(SltaScriptTest, ReplacesAnExistingScriptAndNeverWritesThroughALink) {
  std::string outside = tmp_ / "outside.sh";
  ASSERT_TRUE(testutil::WriteFile(outside, "keep me\n", 0600));
  // Script() starts as a symlink to a 0600 file outside the tree; the target keeps its text and
  // mode while Script() becomes a regular 0755 file, so the link was replaced, not followed.
  ASSERT_EQ(symlink(outside.c_str(), Script().c_str()), 0);
  Create();
  EXPECT_EQ(testutil::ReadFile(outside), "keep me\n");
  EXPECT_EQ(Mode(outside, S_IFREG), 0600);
  EXPECT_EQ(Mode(Script(), S_IFREG), 0755);

  // An old 20000-byte file with mode 0600 is longer than the script, so a leftover tail or the old
  // mode would show up here.
  ASSERT_TRUE(testutil::WriteFile(Script(), std::string(20000, '#'), 0600));
  Create();
  EXPECT_EQ(Mode(Script(), S_IFREG), 0755);
  EXPECT_EQ(testutil::ReadFile(Script()),
            NewInstallerIQSltaScript::CreateScriptFile(installDir_.c_str()));
}

TEST_F(SltaScriptTest, MissingBinDirectoryLeavesNoScriptAndNoMessage) {
  ASSERT_EQ(rmdir(Bin().c_str()), 0);
  // Bin is missing in both modes, yet Create still expects result 0 and no output, and Bin must
  // not be recreated.
  for (int silent : {0, 1}) {
    SCOPED_TRACE(silent);
    inst_.SilentInstall = silent;
    Create();
    EXPECT_FALSE(testutil::Exists(Bin()));
  }
}

TEST_F(SltaScriptTest, TheInnerWriterTellsWhyNoScriptWasWritten) {
  std::string err;
  // Written: true, and the same script the pinned operation writes.
  EXPECT_TRUE(inst_.WriteSltaScript(&err));
  const std::string written = testutil::ReadFile(Script());
  Create();
  EXPECT_EQ(testutil::ReadFile(Script()), written);

  // No Bin folder: the pinned result hides it, the inner one says it.
  ASSERT_EQ(testutil::RunCommand("rm -r Bin", installDir_).status, 0);
  Create();
  // OutputOf yields stdout and stderr as a pair; the inner writer must print to neither and report
  // only through err.
  const auto out = OutputOf([&] { EXPECT_FALSE(inst_.WriteSltaScript(&err)); });
  EXPECT_EQ(out.first + out.second, "");
  EXPECT_EQ(err, "cannot create " + Script() + " (No such file or directory)");

  const std::string missing = installDir_ + "/missing";
  inst_.DefInstallPath = missing.c_str();
  EXPECT_FALSE(inst_.WriteSltaScript(&err));
  EXPECT_EQ(err, "cannot enter the install directory " + missing + " (No such file or directory)");

  // A line feed in the path is refused before anything is written; only the start of the message
  // is checked because the rest shows the offending byte.
  inst_.DefInstallPath = (installDir_ + "/a\nb").c_str();
  EXPECT_FALSE(inst_.WriteSltaScript(&err));
  EXPECT_EQ(err.rfind("cannot write Bin/slta.sh: DefInstallPath holds ", 0), 0u) << err;
}

TEST_F(SltaScriptTest, MissingInstallDirectoryIsReportedUnlessSilent) {
  std::string missing = tmp_ / "missing";
  inst_.DefInstallPath = missing.c_str();
  int result = 0;
  std::string out = StdoutOf([&] { result = inst_.CreateSltaScript(); });
  std::string message = "Error accessing directory " + missing + " (No such file or directory)\n";
  EXPECT_EQ(out, message);
  // Unless silent, the message goes to stdout and its length in bytes comes back as the result,
  // e.g. a 60-byte message gives 60.
  EXPECT_EQ(result, static_cast<int>(message.size()));

  // Silent mode prints nothing but still returns non-zero, and neither call creates the missing
  // directory.
  inst_.SilentInstall = 1;
  out = StdoutOf([&] { result = inst_.CreateSltaScript(); });
  EXPECT_EQ(out, "");
  EXPECT_NE(result, 0);
  EXPECT_FALSE(testutil::Exists(missing));
}

TEST_F(SltaScriptTest, ScriptRunsTheUtilityOnlyWithEnoughArguments) {
  // kStandIn exits with 7, so a script status of 7 shows that the script ran the utility and
  // passed its exit status on.
  ASSERT_TRUE(testutil::WriteFile(Bin() + "/slta", kStandIn, 0755));
  Create();
  // kStandIn prints this last; it checks that the script sets the two variables to Plugins and Lib
  // under the install directory.
  const std::string env = "plugins=" + installDir_ + "/Plugins support=" + installDir_ + "/Lib\n";
  const std::string banner = "SLTA - Live Broadcast Simulation Utility\n\n";

  // A non-empty runs means the script must call the utility; an empty one means it prints the
  // 31-line usage text and exits 0 without calling it.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string runs;  // what the script prints before the utility's output; empty: usage
  } cases[] = {
      {"advanced, three more",
       {"-c", "cfg", "live", "list"},
       "Executing SLTA with\nconfig_file=cfg, live_file=live, playlist_file=list\n\n"},
      {"advanced, two more", {"-c", "cfg", "live"}, ""},
      {"basic, six",
       {"h", "554", "u", "pw", "live", "list"},
       "Executing SLTA with\nhost=h, port=554, userid=u, password=pw\n"
       "live_file=live, playlist_file=list\n\n"},
      {"basic, five", {"h", "554", "u", "pw", "live"}, ""},
      {"no arguments", {}, ""},
      // Arguments are split again at blanks, so these five count as six.
      {"basic, five with a blank",
       {"h", "554", "u", "pw", "live list"},
       "Executing SLTA with\nhost=h, port=554, userid=u, password=pw\n"
       "live_file=live, playlist_file=list\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Running from installDir_ lets the relative path resolve; Quote keeps each argument one word
    // for the outer shell.
    std::string command = "/bin/sh Bin/slta.sh";
    for (const auto& a : c.args) command += " " + testutil::Quote(a);
    auto run = testutil::RunCommand(command, installDir_);
    EXPECT_EQ(run.err, "");
    if (!c.runs.empty()) {
      std::string passed;
      for (const auto& a : c.args) {
        // Rebuilds what the utility receives: the script passes $* unquoted, so each argument
        // splits at spaces. For "live list": start 0 finds end 4, giving [live]; start 5 finds no
        // space, so end 9 gives [list]; start 10 ends the loop. An empty argument still yields one
        // [].
        for (size_t start = 0, end; start <= a.size(); start = end + 1) {
          end = a.find(' ', start);
          if (end == std::string::npos) end = a.size();
          passed += "[" + a.substr(start, end - start) + "]\n";
        }
      }
      EXPECT_EQ(run.out, banner + c.runs + "stand-in ran\n" + passed + env);
      EXPECT_EQ(run.status, 7);
    } else {
      EXPECT_EQ(run.out.find("stand-in ran"), std::string::npos);
      EXPECT_EQ(run.status, 0);
      auto lines = fixture::Lines(run.out);
      // Lines drops only the final line feed, so a 31st line that is empty means the usage text
      // ends in a blank line.
      ASSERT_EQ(lines.size(), 31u) << run.out;
      EXPECT_EQ(lines[0], "SLTA - Live Broadcast Simulation Utility");
      EXPECT_EQ(lines[2].substr(0, 5), "SLTA ");
      EXPECT_EQ(lines[4], "Usage:");
      EXPECT_EQ(lines[9],
                "      -c config_file live_file playlist_file [-r] [-nN] [-bN] [-e] [-f] [-w]");
      EXPECT_EQ(lines[24], "the LibrarySupportPath variables specified in your Vireo Server's");
      EXPECT_EQ(lines[25],
                "configuration file ( i.e. vxserver.cfg ). If you change these values in");
      EXPECT_EQ(lines[28], "Refer to Vireo Server Administration Guide for more information");
      EXPECT_EQ(lines[23], "SLTA_SUPPORT_PATH, be set. These variables reference the Plugins and");
      EXPECT_EQ(lines[30], "");
    }
  }
}

/// Install directories whose names mean something to the shell.
const char* const kHostileNames[] = {
    "a b",   "a b$(touch PWNED)'q", "x`touch PWNED`y",        "d\"q\\e\\",    "$HOME",
    "~root", "a;touch PWNED|b&c",   "*?[x]{a,b}#!%^=:@+,.-_", "'\"'\"$'\\n'", "caf\xc3\xa9 \t",
};

TEST_F(SltaScriptTest, AnyInstallDirectoryIsReadBackExactlyAndRunsNothingElse) {
  for (const char* name : kHostileNames) {
    SCOPED_TRACE(name);
    // A directory of that name, one level down, with the stand-in utility.
    const std::string dir = installDir_ + "/" + name + "/srv";
    // The tab case gets a result of -1, a message giving the byte in hex, and no file.
    if (std::string(name).find('\t') != std::string::npos) {
      // A tab is a control character: refused, and nothing is written.
      ASSERT_EQ(testutil::RunCommand("mkdir -p " + testutil::Quote(dir + "/Bin")).status, 0);
      inst_.DefInstallPath = dir.c_str();
      int result = 0;
      std::string out = StdoutOf([&] { result = inst_.CreateSltaScript(); });
      EXPECT_EQ(result, -1);
      EXPECT_EQ(out,
                "Error creating Bin/slta.sh: DefInstallPath holds a control character (0x09)\n");
      EXPECT_FALSE(testutil::Exists(dir + "/Bin/slta.sh"));
      continue;
    }
    // The directory and the utility are made fresh for each name, so each run only sees files made
    // for that name.
    ASSERT_EQ(testutil::RunCommand("mkdir -p " + testutil::Quote(dir + "/Bin")).status, 0);
    ASSERT_TRUE(testutil::WriteFile(dir + "/Bin/slta", kStandIn, 0755));
    inst_.DefInstallPath = dir.c_str();
    Create();
    ASSERT_EQ(Mode(dir + "/Bin/slta.sh", S_IFREG), 0755);

    // Run from the temporary folder, where a stray "touch PWNED" would land,
    // by the system's shell and by bash.
    for (const char* shell : {"/bin/sh", "bash"}) {
      SCOPED_TRACE(shell);
      // The working directory is tmp_, so any command run out of the name's text would create
      // PWNED there; the find below must stay empty for both shells.
      auto run = testutil::RunCommand(
          std::string(shell) + " " + testutil::Quote(dir + "/Bin/slta.sh") + " -c cfg live list",
          tmp_.path());
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.status, 7);
      EXPECT_EQ(run.out,
                "SLTA - Live Broadcast Simulation Utility\n\n"
                "Executing SLTA with\nconfig_file=cfg, live_file=live, playlist_file=list\n\n"
                "stand-in ran\n[-c]\n[cfg]\n[live]\n[list]\n"
                "plugins=" +
                    dir + "/Plugins support=" + dir + "/Lib\n");
      EXPECT_EQ(testutil::RunCommand("find . -name PWNED", tmp_.path()).out, "");
    }
  }
}

TEST(SltaScriptText, EscapesTheDirectoryForWhereItStands) {
  const struct {
    const char* dir;
    const char* unquoted;  // as lines 18 and 20 carry it
    const char* quoted;    // as line 66 carries it, inside double quotes
  } cases[] = {
      {"/opt/vireo-9.04_x+y,z:@%^=", "/opt/vireo-9.04_x+y,z:@%^=", "/opt/vireo-9.04_x+y,z:@%^="},
      {"/opt/a b$(x)'q", "/opt/a\\ b\\$\\(x\\)\\'q", "/opt/a b\\$(x)'q"},
      {"/o/`id`\"\\", "/o/\\`id\\`\\\"\\\\", "/o/\\`id\\`\\\"\\\\"},
      {"~u/*;&|<>", "\\~u/\\*\\;\\&\\|\\<\\>", "~u/*;&|<>"},
      {"/caf\xc3\xa9", "/caf\xc3\xa9", "/caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const char* text = NewInstallerIQSltaScript::CreateScriptFile(c.dir);
    ASSERT_NE(text, nullptr);
    auto lines = fixture::Lines(text);
    // The count stays 118 for every accepted directory, so escaping never adds or removes lines.
    ASSERT_EQ(lines.size(), 118u);
    EXPECT_EQ(lines[17], std::string("SLTA_PLUGIN_PATH=") + c.unquoted + "/Plugins");
    EXPECT_EQ(lines[19], std::string("SLTA_SUPPORT_PATH=") + c.unquoted + "/Lib");
    EXPECT_EQ(lines[65], std::string("    \"") + c.quoted + "/Bin/slta\"  $* ");
  }
  // Line feed, carriage return, DEL and ESC are all refused with nullptr, not escaped.
  for (const char* dir : {"/a\nb", "/a\rb", "/a\x7f", "/\x1b[0m"}) {
    EXPECT_EQ(NewInstallerIQSltaScript::CreateScriptFile(dir), nullptr) << dir;
  }
}

}  // namespace
