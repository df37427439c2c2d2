// Installer options (run through the driver as a real process) and the
// installer config file reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inst_dump.h"
#include "inst_test_util.h"
#include "servinstlib/servinstlib.h"

namespace {

using insttest::Expand;
using namespace testutil;

using Files = std::vector<std::pair<std::string, std::string>>;
using SettingMap = std::map<std::string, std::string>;

/// A start folder with the extraction directory "cvsetup" in it, where the
/// driver runs as the second stage would; "{tmp}" in texts is the folder.
class StartDir {
 public:
  // The folders and files are made in order and ok_ is chained with &&, so after the first failure
  // nothing more is written and ok() stays false. Each test asserts ok() before it runs the
  // driver. Bin/setup and Bin/keep let the exit cases check that cleanup removes the one and
  // leaves the other.
  explicit StartDir(const Files& files) {
    ok_ = mkdir((tmp_ / "cvsetup").c_str(), 0755) == 0 && MakeDirs(tmp_ / "Bin") &&
          WriteFile(tmp_ / "Bin/setup", "installed setup\n") &&
          WriteFile(tmp_ / "Bin/keep", "not removed\n");
    // Each extra file gets its parent folders first. The parent is everything before the last '/'
    // of the joined path, so a name such as "conf/abs.ini" also creates "conf".
    for (const auto& f : files) {
      const std::string path = tmp_ / f.first;
      ok_ = ok_ && MakeDirs(path.substr(0, path.rfind('/'))) && WriteFile(path, f.second);
    }
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return tmp_.path(); }

  // Every argument goes through Expand with the start folder, so a case can write
  // "{tmp}/conf/abs.ini" for an absolute path. The driver starts with the extraction directory as
  // its third argument. The cases expect relative config names to be found from the start folder
  // one level above it, and some error lines show them with "../" in front.
  RunResult Run(const std::vector<std::string>& args) const {
    std::vector<std::string> expanded;
    for (const std::string& a : args) expanded.push_back(Expand(a, path()));
    return RunProgram(SERVINST_INST_DRIVER, expanded, tmp_ / "cvsetup");
  }

 private:
  // Owns the start folder. It exists before the constructor body fills it and lasts as long as the
  // StartDir.
  TempDir tmp_;
  bool ok_ = false;
};

/// The driver's output taken apart: messages before "@@", then settings.
struct DriverOutput {
  std::string messages;
  SettingMap settings;
  bool returned = false;  ///< "@@" was printed: ParseCmdLine came back
};

// Without "@@\n" the whole output becomes messages, since substr with npos takes everything, and
// settings stay empty; callers therefore assert returned first. After the mark each complete line
// is split at its first '=': "@@\nA=1\nB=x=y\n" gives A→"1" and B→"x=y". A line without '=' maps
// to itself, because npos + 1 wraps to 0. A repeated key keeps its last value, and text after the
// last newline is dropped.
DriverOutput Split(const std::string& out) {
  DriverOutput d;
  const size_t mark = out.find("@@\n");
  d.returned = mark != std::string::npos;
  d.messages = out.substr(0, mark);
  if (!d.returned) return d;
  // Skips the three characters of "@@\n".
  size_t pos = mark + 3;
  for (size_t end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1) {
    const std::string line = out.substr(pos, end - pos);
    const size_t eq = line.find('=');
    d.settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return d;
}

// One driver run that is expected to return from ParseCmdLine. Texts may hold "{tmp}", which is
// replaced by the start folder before comparing.
struct OptionCase {
  const char* what;
  std::vector<std::string> args;
  Files files;           ///< relative to the start folder
  const char* messages;  ///< everything ParseCmdLine prints
  SettingMap expected;   ///< settings afterwards; only these are compared
  const char* err = "";  ///< standard error: mistakes named in a silent run
};

TEST(InstallerOptions, OptionsAndConfigFilesSetTheSettings) {
  // A silent spelling anywhere in the list makes the whole run silent, so a stray "bogus" before
  // it goes only to standard error. A "-d" with nothing after it, or followed by another option,
  // sets nothing. The last "-cfg" gives InstallerConfigPath, while settings from each file add up.
  // The expected "(absent)" is compared as plain text with what the driver prints.
  const OptionCase cases[] = {
      {"silent anywhere silences every option",
       {"-d", "/opt/media", "bogus", "--silent"},
       {},
       "",
       {{"DefInstallPath", "/opt/media"}, {"SilentInstall", "1"}, {"NonInteractiveInstall", "1"}},
       "error: unknown option bogus\n"},
      {"an option's value is looked at by the first pass",
       {"-d", "/s"},
       {},
       "",
       {{"DefInstallPath", "/s"}, {"SilentInstall", "1"}}},
      {"-d as the last argument",
       {"-d"},
       {},
       "Option: -d must take a filename!\n",
       {{"DefInstallPath", "{tmp}"}}},
      {"-d followed by an option",
       {"-d", "-nb"},
       {},
       "Option: -d must take a filename!\nOption: no-backup\n",
       {{"DefInstallPath", "{tmp}"}, {"BackupOldFiles", "0"}}},
      {"every spelling of the second pass, and unknown ones",
       {"--dest", "/a", "--destination", "/b", "-dest", "/c", "-p", "--progress-only", "--debug",
        "--nb", "--no-backup", "-D", "-x"},
       {},
       "Option: install to directory /a\nOption: install to directory /b\n"
       "Option: install to directory /c\nOption: non-interactive install\n"
       "Option: non-interactive install\nOption: debug\nOption: no-backup\nOption: no-backup\n"
       "ERROR: unknown command-line option: -D\nERROR: unknown command-line option: -x\n",
       {{"DefInstallPath", "/c"},
        {"NonInteractiveInstall", "1"},
        {"DebugInstall", "1"},
        {"BackupOldFiles", "0"},
        {"SilentInstall", "0"}}},
      {"a relative config file is taken from the start folder",
       {"-cfg", "setup.ini"},
       {{"setup.ini", "AdminPort=8080\nDefInstallPath=/srv/media\n"},
        {"cvsetup/setup.ini", "AdminPort=1111\n"}},
       "Option: read installer configuration from setup.ini\n",
       {{"InstallerConfigPath", "setup.ini"},
        {"AdminPort", "8080/0"},
        {"DefInstallPath", "/srv/media"}}},
      {"an absolute config file",
       {"-cfg", "{tmp}/conf/abs.ini"},
       {{"conf/abs.ini", "MonitorPort=9999\n"}},
       "Option: read installer configuration from {tmp}/conf/abs.ini\n",
       {{"InstallerConfigPath", "{tmp}/conf/abs.ini"}, {"MonitorPort", "9999/1"}}},
      {"a config file overrides the options before it",
       {"-nb", "-cfg", "f"},
       {{"f", "BackupOldFiles=1\n"}},
       "Option: no-backup\nOption: read installer configuration from f\n",
       {{"BackupOldFiles", "1"}}},
      {"options after a config file override it",
       {"-cfg", "f", "-nb"},
       {{"f", "BackupOldFiles=1\n"}},
       "Option: read installer configuration from f\nOption: no-backup\n",
       {{"BackupOldFiles", "0"}}},
      {"several config files are read in turn",
       {"-cfg", "a.ini", "-cfg", "b.ini", "-d", "/last"},
       {{"a.ini", "AdminPort=1000\nHTTPPort=81\n"},
        {"b.ini", "AdminPort=2000\nDefInstallPath=/b\n"}},
       "Option: read installer configuration from a.ini\n"
       "Option: read installer configuration from b.ini\nOption: install to directory /last\n",
       {{"InstallerConfigPath", "b.ini"},
        {"AdminPort", "2000/0"},
        {"HTTPPort", "81/0"},
        {"DefInstallPath", "/last"}}},
      {"SilentInstall from a config file silences only what follows",
       {"-p", "-cfg", "quiet.ini", "-nb", "-x"},
       {{"quiet.ini", "SilentInstall=1\n"}},
       "Option: non-interactive install\nOption: read installer configuration from quiet.ini\n",
       {{"SilentInstall", "1"}, {"BackupOldFiles", "0"}},
       "error: unknown option -x\n"},
      {"SilentInstall from a config file sets nothing else",
       {"-cfg", "quiet.ini"},
       {{"quiet.ini", "SilentInstall=1\n"}},
       "Option: read installer configuration from quiet.ini\n",
       {{"SilentInstall", "1"}, {"NonInteractiveInstall", "0"}}},
      {"a config file name beginning with a dash is no value",
       {"-cfg", "-x.ini"},
       {{"-x.ini", "AdminPort=1000\n"}},
       "Option: -cfg must take a filename!\nERROR: unknown command-line option: -x.ini\n",
       {{"InstallerConfigPath", "(absent)"}}},
  };
  // Each case runs in its own StartDir, built from that case's files.
  for (const OptionCase& c : cases) {
    StartDir start(c.files);
    ASSERT_TRUE(start.ok()) << c.what;
    const RunResult r = start.Run(c.args);
    // All these runs expect exit status 7, while the runs in the exit-case test end with 0 or 255.
    EXPECT_EQ(r.status, 7) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    const DriverOutput d = Split(r.out);
    // An ASSERT here returns from the whole test, so later cases are skipped. The raw output is
    // streamed to show what the driver printed.
    ASSERT_TRUE(d.returned) << c.what << "\n" << r.out;
    EXPECT_EQ(d.messages, Expand(c.messages, start.path())) << c.what;
    for (const auto& kv : c.expected) {
      // The count is asserted before at(), because at() throws for a key the driver never printed.
      ASSERT_EQ(d.settings.count(kv.first), 1u) << c.what << ": " << kv.first;
      EXPECT_EQ(d.settings.at(kv.first), Expand(kv.second, start.path()))
          << c.what << ": " << kv.first;
    }
    // A run that returns from ParseCmdLine leaves the extraction directory in place; only the exit
    // cases expect it removed.
    EXPECT_TRUE(Exists(start.path() + "/cvsetup")) << c.what;
  }
}

/// Drops the dots that the console may print while cleaning up takes long.
std::string WithoutDots(std::string out) {
  // Only the first "Cleaning up installation files..." is handled. Any dots right after its own
  // three are erased, so "files.....\nDone." becomes "files...\nDone.", and output without that
  // text comes back unchanged.
  const std::string head = "Cleaning up installation files...";
  const size_t pos = out.find(head);
  if (pos == std::string::npos) return out;
  size_t end = pos + head.size();
  while (end < out.size() && out[end] == '.') ++end;
  // The count removed is end minus the position just past the head, which is zero when no extra
  // dots follow.
  return out.erase(pos + head.size(), end - pos - head.size());
}

// out is a std::string because most expected texts are built by concatenation. err points at
// literals or at usage, and usage outlives the cases.
struct ExitCase {
  const char* what;
  std::vector<std::string> args;
  Files files;
  int status;
  std::string out;
  const char* err;
};

// Version and help requests expect status 0, and unreadable config files expect 255. A silent run
// expects neither the cleanup text nor error lines on standard output, though a version request
// still prints the banner and a config failure still goes to standard error.
TEST(InstallerOptions, VersionHelpAndUnreadableConfigEndTheRunAndCleanUp) {
  const std::string banner = ServerInstaller::VersionBanner();
  const std::string cleaning = "Cleaning up installation files...\nDone.\n\n";
  const std::string usage = "Usage: installer [options]\n";
  // The texts in parentheses are the standard strerror texts for ENOENT, EISDIR, EMSGSIZE, EINVAL
  // and ENAMETOOLONG, so each case pins the errno the reader leaves. The over-long-line message
  // names the file with "../" before it, unlike the final error, which uses the name as given.
  const ExitCase cases[] = {
      {"--version", {"--version"}, {}, 0, banner + cleaning, ""},
      {"-v ends the run before the second pass", {"-d", "/x", "-v"}, {}, 0, banner + cleaning, ""},
      {"--version while silent", {"--silent", "--version"}, {}, 0, banner, ""},
      {"--help", {"--help"}, {}, 0, cleaning, usage.c_str()},
      {"-h", {"-nb", "-h"}, {}, 0, cleaning, usage.c_str()},
      {"/?", {"/?"}, {}, 0, cleaning, usage.c_str()},
      {"a missing config file",
       {"-cfg", "missing.ini"},
       {},
       255,
       "Option: read installer configuration from missing.ini\n"
       "ERROR: Unable to read installer config file missing.ini (No such file or directory)\n" +
           cleaning,
       ""},
      {"a config file that is a directory",
       {"-cfg", "conf"},
       {{"conf/x", ""}},
       255,
       "Option: read installer configuration from conf\n"
       "ERROR: Unable to read installer config file conf (Is a directory)\n" +
           cleaning,
       ""},
      // A silent run keeps standard output empty but still tells the failure.
      {"a missing config file while silent",
       {"-s", "-cfg", "missing.ini"},
       {},
       255,
       "",
       "ERROR: Unable to read installer config file missing.ini (No such file or directory)\n"},
      {"a config line longer than 1023 characters",
       {"-cfg", "long.ini"},
       {{"long.ini", "AdminPort=1234\nDefInstallPath=/" + std::string(1100, 'd') + "\n"}},
       255,
       "Option: read installer configuration from long.ini\n"
       "ERROR: line 2 of ../long.ini is longer than 1023 characters\n"
       "ERROR: Unable to read installer config file long.ini (Message too long)\n" +
           cleaning,
       ""},
      {"a device as config file",
       {"-cfg", "/dev/zero"},
       {},
       255,
       "Option: read installer configuration from /dev/zero\n"
       "ERROR: /dev/zero is not a regular file\n"
       "ERROR: Unable to read installer config file /dev/zero (Invalid argument)\n" +
           cleaning,
       ""},
      {"an over-long line while silent",
       {"-s", "-cfg", "long.ini"},
       {{"long.ini", std::string(2000, 'x') + "\n"}},
       255,
       "",
       "ERROR: line 1 of ../long.ini is longer than 1023 characters\n"
       "ERROR: Unable to read installer config file long.ini (Message too long)\n"},
  };
  // Every exit case expects the extraction directory and Bin/setup gone but Bin/keep still
  // present.
  for (const ExitCase& c : cases) {
    StartDir start(c.files);
    ASSERT_TRUE(start.ok()) << c.what;
    const RunResult r = start.Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.what;
    // Dots may be printed depending on how long cleanup takes, so they are stripped before
    // comparing.
    EXPECT_EQ(WithoutDots(r.out), c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_FALSE(Exists(start.path() + "/cvsetup")) << c.what;
    EXPECT_FALSE(Exists(start.path() + "/Bin/setup")) << c.what;
    EXPECT_TRUE(Exists(start.path() + "/Bin/keep")) << c.what;
  }
}

/// A relative path of exactly `length` characters, in folders of at most 200.
std::string RelativePathOfLength(size_t length) {
  // Whole folders of 199 'p' plus '/' (200 characters) are added while more than 201 characters
  // remain, then the rest is filled with 'f'. For 1020, five folders reach 1000; the 20 that
  // remain end the loop and give a 20-character file name. 1021 gives the same folders and 21 'f'.
  // A length of 201 or less is a bare file name, and 0 gives an empty string.
  std::string path;
  while (length - path.size() > 201) path += std::string(199, 'p') + "/";
  return path + std::string(length - path.size(), 'f');
}

TEST(InstallerOptions, ConfigPathFromTheStartFolderIsAtMost1023Characters) {
  // "../" and 1,020 characters fit; one more is refused although the file exists.
  const std::string fits = RelativePathOfLength(1020);
  // Both files are written, so a refusal of the longer one can only come from its length.
  const std::string tooLong = RelativePathOfLength(1021);
  StartDir start({{fits, "AdminPort=4444\n"}, {tooLong, "AdminPort=5555\n"}});
  ASSERT_TRUE(start.ok());

  // -s keeps the option messages out; only the settings after "@@" are read here.
  const DriverOutput ok = Split(start.Run({"-s", "-cfg", fits}).out);
  ASSERT_TRUE(ok.returned);
  // at() throws if AdminPort is missing, which fails the test as well.
  EXPECT_EQ(ok.settings.at("AdminPort"), "4444/0");

  // This run is not silent, so the option message, the error and the cleanup text all appear on
  // standard output.
  const RunResult refused = start.Run({"-cfg", tooLong});
  EXPECT_EQ(refused.status, 255);
  EXPECT_EQ(WithoutDots(refused.out),
            "Option: read installer configuration from " + tooLong +
                "\nERROR: Unable to read installer config file " + tooLong +
                " (File name too long)\nCleaning up installation files...\nDone.\n\n");
}

/// A string literal with its zero bytes.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  // N counts the literal's terminating zero, so N - 1 keeps every byte before it, embedded zeros
  // included. Bytes("a\0b") has three characters, where building from a const char* would stop at
  // the zero.
  return std::string(s, N - 1);
}

// Expected values are compared as the settings dump shows them; ports appear as two numbers joined
// by '/'.
struct ConfigCase {
  const char* what;
  std::string text;
  SettingMap expected;
};

TEST(InstallerConfigFile, LinesAreTakenApartIntoKeyAndValue) {
  // The starting values show when a line is ignored: an expected AdminPort of "4321/0", password
  // "old" or realm "oldrealm" means the value stayed untouched. A port that is not wholly 1..65535
  // expects -1, while a flag beyond an int expects INT_MAX. A byte-order mark counts only before
  // the first key. In the binary case neither line holding a zero byte sets AdminPort, while a
  // high byte inside a text value is kept.
  const ConfigCase cases[] = {
      {"blanks around", "   adminport = 8080\n", {{"AdminPort", "8080/0"}}},
      {"a blank as separator", "AdminPort 8080\n", {{"AdminPort", "8080/0"}}},
      {"doubled =", "AdminPort==8080\n", {{"AdminPort", "8080/0"}}},
      {"tabs and CRLF", "ADMINPORT\t=\t 8080  \r\n", {{"AdminPort", "8080/0"}}},
      {"no final newline", "AdminPort=8080", {{"AdminPort", "8080/0"}}},
      {"leading zeros", "RTSPPort=0554\n", {{"RTSPPort", "554/0"}}},
      {"the highest port", "MMSPort=65535\n", {{"MMSPort", "65535/0"}}},
      // A port value that is not wholly a number 1..65535 stores -1, which
      // every port check refuses, never the number it begins with.
      {"an empty port value", "AdminPort=\n", {{"AdminPort", "-1/0"}}},
      {"leading number", "HTTPPort=80abc\n", {{"HTTPPort", "-1/0"}}},
      {"a letter o for a zero", "HTTPPort=8o80\n", {{"HTTPPort", "-1/0"}}},
      {"an exponent", "HTTPPort=1e4\n", {{"HTTPPort", "-1/0"}}},
      {"zero", "RTSPPort=0\n", {{"RTSPPort", "-1/0"}}},
      {"above 65535", "RTSPPort=70000\n", {{"RTSPPort", "-1/0"}}},
      {"sign", "MMSPort=-5\nLMAPort=+81\n", {{"MMSPort", "-1/0"}, {"LMAPort", "-1/0"}}},
      {"a blank inside", "MMSPort=80 80\n", {{"MMSPort", "-1/0"}}},
      {"beyond an int", "LMAPort=99999999999999999\n", {{"LMAPort", "-1/0"}}},
      {"a flag beyond an int",
       "DebugInstall=99999999999999999\n",
       {{"DebugInstall", std::to_string(INT_MAX)}}},
      {"a port key leaves selected alone", "MonitorPort=1\n", {{"MonitorPort", "1/1"}}},
      {"a tab-indented line", "\tAdminPort=8080\n", {{"AdminPort", "4321/0"}}},
      {"a hash line", "#AdminPort=8080\n  # AdminPort=8080\n", {{"AdminPort", "4321/0"}}},
      {"the name ends at punctuation", "Admin-Port=8080\n", {{"AdminPort", "4321/0"}}},
      {"an empty text value keeps the text",
       "AdminPassword=\nAdminRealm=   \n",
       {{"AdminPassword", "old"}, {"AdminRealm", "oldrealm"}}},
      {"blanks inside a value stay", "AdminRealm=  My Realm \t\n", {{"AdminRealm", "My Realm"}}},
      {"a carriage return ends the value", "AdminRealm=a\rb\n", {{"AdminRealm", "a"}}},
      {"yes has no digits", "BackupOldFiles=yes\n", {{"BackupOldFiles", "0"}}},
      {"a flag stores any number",
       "SilentInstall=2\n",
       {{"SilentInstall", "2"}, {"NonInteractiveInstall", "0"}}},
      {"a line of 1023 characters",
       "AdminRealm=" + std::string(1023 - 11, 'r') + "\n",
       {{"AdminRealm", std::string(1023 - 11, 'r')}}},
      {"1023 characters and CR LF",
       "AdminRealm=" + std::string(1023 - 11, 'r') + "\r\nAdminPort=8080\r\n",
       {{"AdminRealm", std::string(1023 - 11, 'r')}, {"AdminPort", "8080/0"}}},
      {"a last line of 1023 characters without a line end",
       "AdminRealm=" + std::string(1023 - 11, 'r'),
       {{"AdminRealm", std::string(1023 - 11, 'r')}}},
      {"a byte-order mark before the first key",
       "\xEF\xBB\xBF"
       "AdminPort=8080\r\nHTTPPort=81\r\n",
       {{"AdminPort", "8080/0"}, {"HTTPPort", "81/0"}}},
      {"a byte-order mark and a full line",
       "\xEF\xBB\xBF"
       "AdminRealm=" +
           std::string(1023 - 11, 'r') + "\n",
       {{"AdminRealm", std::string(1023 - 11, 'r')}}},
      {"a byte-order mark is skipped only at the start",
       "AdminPort=8080\n\xEF\xBB\xBF"
       "HTTPPort=81\n",
       {{"AdminPort", "8080/0"}, {"HTTPPort", "0/0"}}},
      {"binary bytes",
       Bytes("\xff\xfe\x80\x01=\x02\n\0AdminPort=1\nAdmin\0Port=2\nAdminRealm=77\xff"),
       {{"AdminPort", "4321/0"}, {"AdminRealm", "77\xff"}}},
  };
  for (const ConfigCase& c : cases) {
    TempDir tmp;
    ASSERT_TRUE(WriteFile(tmp / "f", c.text)) << c.what;
    ServerInstaller inst;
    inst.AdminPassword = "old";
    inst.AdminRealm = "oldrealm";
    // Written straight into the port table, which leaves the second part at 0. The monitor row is
    // set through SetInstPort instead, and the case "a port key leaves selected alone" expects its
    // second part to stay 1 after the file sets the port.
    inst.PortTable[kAdminPort].port = 4321;
    inst.SetInstPort(kMonitorPort, 9090);
    // Zero means the file was read; every case here is a readable file, whatever its contents.
    ASSERT_EQ(inst.ReadInstallerDefaults((tmp / "f").c_str()), 0) << c.what;
    // got is a copy, and got[] inserts an empty string for a key the dump lacks, so such a key
    // fails as a mismatch instead of throwing.
    SettingMap got = insttest::Settings(inst);
    for (const auto& kv : c.expected) {
      EXPECT_EQ(got[kv.first], kv.second) << c.what << ": " << kv.first;
    }
  }
}

// The file first sets every key the reader maps to a setting, then names settings that must not
// change. It ends with all 256 byte values as raw text without a final newline. The expected map
// is the default dump with only the listed settings changed.
TEST(InstallerConfigFile, EveryKeyReachesItsSettingAndNothingElseChanges) {
  TempDir tmp;
  std::string all(256, '\0');
  // Byte i holds the value i, so the tail includes zero, newline, carriage return, '=', '#' and
  // every high byte.
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<char>(i);
  ASSERT_TRUE(WriteFile(tmp / "f",
                        "DefInstallPath=/srv/vireo\nAdminUserID=admin\n"
                        "AdminPassword=pw1\nAdminRealm=R1\nAdminPort=10001\n"
                        "EncoderUserID=enc\nEncoderPassword=pw2\nEncoderRealm=R2\n"
                        "RBSEncoderRealm=R3\nWMEncoderRealm=R4\nContentRealm=R5\n"
                        "MonitorPassword=pw3\nMonitorPort=10002\nHTTPPort=10003\n"
                        "RTSPPort=10004\nLMAPort=10005\nMMSPort=10006\n"
                        "LoggingStyle=3\nBackupOldFiles=0\nSilentInstall=1\n"
                        "NonInteractiveInstall=1\nDebugInstall=1\n"
                        "CDistRealm=no\nHostName=no\nServerConfigFileName=no\n"
                        "DefaultConfigFileName=no\nInstallerConfigPath=no\n"
                        "ServerConfigText=no\n" +
                            all));
  ServerInstaller inst;
  // Taken from the default-constructed installer before the file is read. Any setting missing from
  // changed must keep its default, even though the file names CDistRealm, HostName, both config
  // file names, InstallerConfigPath and ServerConfigText.
  SettingMap expected = insttest::Settings(inst);
  const SettingMap changed = {
      {"DefInstallPath", "/srv/vireo"}, {"AdminUserID", "admin"},
      {"AdminPassword", "pw1"},         {"AdminRealm", "R1"},
      {"AdminPort", "10001/0"},         {"EncoderUserID", "enc"},
      {"EncoderPassword", "pw2"},       {"EncoderRealm", "R2"},
      {"RBSEncoderRealm", "R3"},        {"WMEncoderRealm", "R4"},
      {"ContentRealm", "R5"},           {"MonitorPassword", "pw3"},
      {"MonitorPort", "10002/0"},       {"HTTPPort", "10003/0"},
      {"RTSPPort", "10004/0"},          {"LMAPort", "10005/0"},
      {"MMSPort", "10006/0"},           {"LoggingStyle", "3"},
      {"BackupOldFiles", "0"},          {"SilentInstall", "1"},
      {"NonInteractiveInstall", "1"},   {"DebugInstall", "1"},
  };
  for (const auto& kv : changed) expected[kv.first] = kv.second;

  // The capture starts before the read, so anything the reader prints lands in out.Text().
  insttest::StdoutCapture out;
  ASSERT_EQ(inst.ReadInstallerDefaults((tmp / "f").c_str()), 0);
  EXPECT_EQ(out.Text(), "") << "the installer's own keys are read without an echo";
  EXPECT_EQ(insttest::Settings(inst), expected);
}

// Each line is applied to every row whose name matches it regardless of case, in table order. Each
// match is echoed under the row's own name, even a row with a null target or a kind that takes no
// value. So "port = 8080" sets both a and b and is echoed twice. The all-null last row serves as
// the end of the table.
TEST(InstallerConfigFile, GenericTableAppliesAndEchoesEveryMatchingRow) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp / "f",
                        "port = 8080\nPORT=9090\nname=Alice Smith\nflag=on\nodd=5\nnotarget=x\n"));
  // The -1 start values show which targets were written.
  int a = -1, b = -1, flag = -1, odd = -1;
  InstText name;
  InstCfgItem items[] = {
      {"Port", &a, 2},  {"port", &b, 1},          {"Name", &name, 0},    {"Flag", &flag, 1},
      {"Odd", &odd, 9}, {"NoTarget", nullptr, 0}, {nullptr, nullptr, 0},
  };
  ServerInstaller inst;
  insttest::StdoutCapture out;
  // The installer's Console is passed for the echoes, and the capture expects them on standard
  // output.
  ASSERT_EQ(inst.ReadInstallerConfigItems((tmp / "f").c_str(), items, inst.Console), 0);
  // Each echo has six blanks and ":Config: " before the row name, then " = " and the value with
  // its surrounding blanks removed.
  EXPECT_EQ(out.Text(),
            "      :Config: Port = 8080\n      :Config: port = 8080\n"
            "      :Config: Port = 9090\n      :Config: port = 9090\n"
            "      :Config: Name = Alice Smith\n      :Config: Flag = on\n"
            "      :Config: Odd = 5\n      :Config: NoTarget = x\n");
  // The kind 2 and kind 1 rows both take the number, and the later "PORT=9090" line overwrites
  // 8080 in each.
  EXPECT_EQ(a, 9090);
  EXPECT_EQ(b, 9090);
  EXPECT_STREQ(name.get(), "Alice Smith");
  // "on" has no digits, so the kind 1 row stores 0, as "yes" does for BackupOldFiles.
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(odd, -1) << "rows of other kinds take no value";

  // With neither a table nor a console, the reader still returns 0 for a readable file.
  EXPECT_EQ(inst.ReadInstallerConfigItems((tmp / "f").c_str(), nullptr, nullptr), 0);
}

TEST(InstallerConfigFile, AFileThatCantBeReadGivesMinusOneWithErrno) {
  TempDir tmp;
  ServerInstaller inst;
  const struct {
    std::string path;
    int err;
  } cases[] = {{tmp / "missing", ENOENT}, {tmp.path(), EISDIR}};
  for (const auto& c : cases) {
    // errno is cleared first, so a value left by an earlier call can't make the check pass.
    errno = 0;
    EXPECT_EQ(inst.ReadInstallerDefaults(c.path.c_str()), -1) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
  }
}

/// Sets an environment variable for the driver while it lives.
class DriverEnv {
 public:
  // setenv with overwrite 1 replaces any value already set. Only the pointer is stored, so the
  // name must outlive the object, as the string literals used here do.
  explicit DriverEnv(const char* name) : name_(name) { setenv(name, "1", 1); }
  ~DriverEnv() { unsetenv(name_); }
  // Copying is refused, so no second object can unset the variable while the first still relies on
  // it.
  DriverEnv(const DriverEnv&) = delete;
  DriverEnv& operator=(const DriverEnv&) = delete;

 private:
  const char* name_;
};

struct OverrideCase {
  std::vector<std::string> args;
  SettingMap inOrder;     ///< after ParseCmdLine alone
  SettingMap overridden;  ///< after ParseCmdLine and ApplyCommandLineOverrides
};

// Each argument list runs twice in one start folder. Without INST_DRIVER_OVERRIDES the expected
// map is inOrder; with it the map is overridden, following the field comments. fileWins holds what
// the file says and lineWins what the options say. AdminPort comes only from the file, so it
// appears in both.
TEST(CommandLineOverrides, DestinationNoBackupSilentAndProgressWinOverTheConfigFile) {
  // The file says the opposite of each option.
  const Files files = {{"f.ini",
                        "DefInstallPath=/from/file\nBackupOldFiles=1\nSilentInstall=0\n"
                        "NonInteractiveInstall=0\nAdminPort=4444\n"}};
  const SettingMap fileWins = {{"DefInstallPath", "/from/file"},
                               {"BackupOldFiles", "1"},
                               {"SilentInstall", "0"},
                               {"NonInteractiveInstall", "0"},
                               {"AdminPort", "4444/0"}};
  const SettingMap lineWins = {{"DefInstallPath", "/cmd"},
                               {"BackupOldFiles", "0"},
                               {"SilentInstall", "1"},
                               {"NonInteractiveInstall", "1"},
                               {"AdminPort", "4444/0"}};
  const OverrideCase cases[] = {
      // Before the file: in order the file wins; with the overrides the command line.
      {{"-d", "/cmd", "-nb", "-s", "-cfg", "f.ini"}, fileWins, lineWins},
      {{"--dest", "/cmd", "--no-backup", "/s", "-cfg", "f.ini"}, fileWins, lineWins},
      // After it: the command line wins either way, but for silence, which
      // ParseCmdLine applies before any option, so a file read later wins.
      {{"-cfg", "f.ini", "-d", "/cmd", "-nb", "--silent"},
       {{"DefInstallPath", "/cmd"},
        {"BackupOldFiles", "0"},
        {"SilentInstall", "0"},
        {"NonInteractiveInstall", "0"}},
       lineWins},
      // Split around it.
      {{"-s", "-cfg", "f.ini", "-nb", "-d", "/cmd"},
       {{"DefInstallPath", "/cmd"}, {"BackupOldFiles", "0"}, {"SilentInstall", "0"}},
       lineWins},
      // -p alone stands for no questions, without silence.
      {{"-p", "-cfg", "f.ini"},
       {{"NonInteractiveInstall", "0"}, {"SilentInstall", "0"}},
       {{"NonInteractiveInstall", "1"}, {"SilentInstall", "0"}, {"DefInstallPath", "/from/file"}}},
      {{"-cfg", "f.ini", "--progress-only"},
       {{"NonInteractiveInstall", "1"}},
       {{"NonInteractiveInstall", "1"}, {"BackupOldFiles", "1"}}},
      // The last -d counts, and a -d without its value sets nothing.
      {{"-d", "/first", "-cfg", "f.ini", "-d", "/cmd", "-d"},
       {{"DefInstallPath", "/cmd"}},
       {{"DefInstallPath", "/cmd"}}},
      {{"-d", "-cfg", "f.ini"},
       {{"DefInstallPath", "/from/file"}},
       {{"DefInstallPath", "/from/file"}}},
      // A value that is a silent spelling silences, as in ParseCmdLine.
      {{"-cfg", "f.ini", "-d", "/s"},
       {{"DefInstallPath", "/s"}, {"SilentInstall", "0"}},
       {{"DefInstallPath", "/s"}, {"SilentInstall", "1"}}},
      // Options that do not override leave the file's values alone.
      {{"--debug", "-cfg", "f.ini"},
       {{"DefInstallPath", "/from/file"}, {"DebugInstall", "1"}},
       {{"DefInstallPath", "/from/file"}, {"BackupOldFiles", "1"}, {"DebugInstall", "1"}}},
  };
  for (const OverrideCase& c : cases) {
    std::string line;
    // The arguments joined by blanks label every failure of this case.
    for (const std::string& a : c.args) line += a + " ";
    StartDir start(files);
    ASSERT_TRUE(start.ok()) << line;
    // env is destroyed at the end of each pass, so the variable is unset again before the next
    // argument list runs without it.
    for (bool overrides : {false, true}) {
      std::unique_ptr<DriverEnv> env;
      if (overrides) env.reset(new DriverEnv("INST_DRIVER_OVERRIDES"));
      const RunResult r = start.Run(c.args);
      // A status other than 7 stops the test, with standard output and standard error shown.
      ASSERT_EQ(r.status, 7) << line << r.out << r.err;
      DriverOutput d = Split(r.out);
      const SettingMap& expected = overrides ? c.overridden : c.inOrder;
      for (const auto& kv : expected) {
        // at() throws for a setting the driver didn't print, which fails the test.
        EXPECT_EQ(d.settings.at(kv.first), kv.second)
            << line << (overrides ? "with" : "without") << " overrides: " << kv.first;
      }
    }
  }
}

// Runs ParseCmdLine and then ApplyCommandLineOverrides twice on one installer. Applying twice must
// give the same result and add no error, so the count stays at the two that ParseCmdLine named.
TEST(CommandLineOverrides, InProcessTheyAreRepeatableAndSkipEveryOptionsValue) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp / "f.ini", "DefInstallPath=/from/file\nBackupOldFiles=1\n"));
  const std::string cfg = tmp / "f.ini";
  // "--log" is the host's option: its value is skipped, not read as an option,
  // and "-nb" as the value of "-cfg" can't be (a value never begins with "-").
  const char* argv[] = {"setup", "-d", "/cmd", "--log", "-nb.log", "-cfg", cfg.c_str()};
  ServerInstaller inst;
  // SetDefaults runs before parsing, so the file and the options change a defined starting state.
  inst.SetDefaults();
  insttest::StdoutCapture out;
  // 7 is the number of entries in argv, the program name included.
  inst.ParseCmdLine(7, argv);
  inst.ApplyCommandLineOverrides(7, argv);
  inst.ApplyCommandLineOverrides(7, argv);
  // The captured output is read only to take it out of the way; nothing here checks it.
  out.Text();
  EXPECT_STREQ(inst.DefInstallPath.get(), "/cmd");
  // The file sets BackupOldFiles to 1. "-nb.log" follows "--log" and is named by ParseCmdLine as
  // an unknown option, not taken as "-nb", so the file's value stays.
  EXPECT_EQ(inst.BackupOldFilesFlag, 1) << "-nb.log is no option";
  EXPECT_EQ(inst.CmdLineErrorCount, 2) << "ParseCmdLine alone counts the host's option";
  EXPECT_EQ(inst.CmdLineErrors,
            (std::vector<std::string>{"unknown option --log", "unknown option -nb.log"}));

  // Nothing given: nothing changes, nothing is counted.
  ServerInstaller untouched;
  // No SetDefaults here; only the kept path and the error count are checked.
  untouched.DefInstallPath = "/kept";
  // An empty list with a null argv and a list holding only the program name must both leave the
  // path and the count alone.
  untouched.ApplyCommandLineOverrides(0, nullptr);
  const char* none[] = {"setup"};
  untouched.ApplyCommandLineOverrides(1, none);
  EXPECT_STREQ(untouched.DefInstallPath.get(), "/kept");
  EXPECT_EQ(untouched.CmdLineErrorCount, 0);
}

struct SilentErrorCase {
  const char* what;
  std::vector<std::string> args;
  Files files;
  const char* err;                  ///< standard error, exactly
  std::vector<std::string> errors;  ///< CmdLineErrors
};

// Silent runs expect standard output to hold only the driver's "@@" block. Each mistake goes to
// standard error as "error: " plus the same text stored in CmdLineErrors, which the driver prints
// as CmdLineError.0, CmdLineError.1 and so on.
TEST(InstallerOptions, ASilentRunNamesEachMistakeOnStandardErrorAndPrintsNothing) {
  const SilentErrorCase cases[] = {
      {"a misspelt option",
       {"-s", "--slient", "-d", "/opt/vireo"},
       {},
       "error: unknown option --slient\n",
       {"unknown option --slient"}},
      {"options without their value",
       {"-d", "-cfg", "--silent"},
       {},
       "error: -d needs a directory\nerror: -cfg needs a file name\n",
       {"-d needs a directory", "-cfg needs a file name"}},
      {"the config file sets SilentInstall back to 0",
       {"-s", "-nb", "-cfg", "loud.ini", "-d", "/opt/vireo", "-x"},
       {{"loud.ini", "SilentInstall=0\n"}},
       "error: unknown option -x\n",
       {"unknown option -x"}},
      {"SilentInstall from the file names later mistakes on standard error",
       {"-cfg", "quiet.ini", "--nobackup"},
       {{"quiet.ini", "SilentInstall=1\n"}},
       "error: unknown option --nobackup\n",
       {"unknown option --nobackup"}},
  };
  for (const SilentErrorCase& c : cases) {
    StartDir start(c.files);
    ASSERT_TRUE(start.ok()) << c.what;
    const RunResult r = start.Run(c.args);
    EXPECT_EQ(r.status, 7) << c.what;
    DriverOutput d = Split(r.out);
    ASSERT_TRUE(d.returned) << c.what;
    // Only the settings after "@@" come from the driver; the library printed nothing.
    EXPECT_EQ(d.messages, c.what == std::string("SilentInstall from the file names later "
                                                "mistakes on standard error")
                              ? "Option: read installer configuration from quiet.ini\n"
                              : "")
        << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    // d is not const, so settings[] inserts an empty value for a missing key and the check fails
    // rather than throws.
    for (size_t i = 0; i < c.errors.size(); ++i) {
      EXPECT_EQ(d.settings["CmdLineError." + std::to_string(i)], c.errors[i]) << c.what;
    }
    // No key one past the last expected index may exist, so no extra mistake was recorded.
    EXPECT_EQ(d.settings.count("CmdLineError." + std::to_string(c.errors.size())), 0u) << c.what;
  }

  // Not silent: the fixed texts on standard output, standard error empty,
  // and the same mistakes named for the host.
  StartDir start({});
  ASSERT_TRUE(start.ok());
  // "-d" as the last argument lacks its value. The printed texts differ from the silent ones
  // ("must take a filename!" against "needs a directory"), while CmdLineErrors holds the same
  // short texts in both runs.
  const RunResult r = start.Run({"--slient", "-d"});
  EXPECT_EQ(r.err, "");
  DriverOutput d = Split(r.out);
  EXPECT_EQ(d.messages,
            "ERROR: unknown command-line option: --slient\nOption: -d must take a filename!\n");
  EXPECT_EQ(d.settings["CmdLineError.0"], "unknown option --slient");
  EXPECT_EQ(d.settings["CmdLineError.1"], "-d needs a directory");
}

struct KeyCase {
  const char* what;
  std::vector<std::string> args;
  Files files;
  bool strict;                        ///< StrictConfig set by the host first
  std::vector<std::string> problems;  ///< ConfigProblems
  SettingMap expected;                ///< the known keys still apply
};

// Each problem the driver prints as ConfigProblem.i is also expected on standard error. The prefix
// is "error: " when strictness is on, from the host or from StrictConfig=1 in the file, and
// "warning: " otherwise. A likely key is named only when one is close. A repeated key is reported
// under the setting's own spelling whatever its case, and the last value applies.
TEST(InstallerConfigFile, UnknownAndRepeatedKeysAreNamedWithFileLineAndTheLikelyKey) {
  const KeyCase cases[] = {
      {"two misspelt keys",
       {"-cfg", "installer.cfg"},
       {{"installer.cfg",
         "# ports\nHTTPPort=8081\nAdminPrt=18080\n\nEncoderPasword=x\nMonitorPort=9999\n"}},
       false,
       {"installer.cfg line 3: unknown setting AdminPrt (did you mean AdminPort?)",
        "installer.cfg line 5: unknown setting EncoderPasword (did you mean EncoderPassword?)"},
       {{"HTTPPort", "8081/0"}, {"MonitorPort", "9999/1"}, {"EncoderPassword", "(absent)"}}},
      {"nothing close, and case does not matter for a known key",
       {"-cfg", "{tmp}/abs.cfg"},
       {{"abs.cfg", "adminport=1234\nColour=blue\nhttpPROT = 81\n"}},
       false,
       {"{tmp}/abs.cfg line 2: unknown setting Colour",
        "{tmp}/abs.cfg line 3: unknown setting httpPROT (did you mean HTTPPort?)"},
       {{"AdminPort", "1234/0"}}},
      {"a key given twice, in any spelling; the last value counts",
       {"-cfg", "twice.cfg"},
       {{"twice.cfg", "AdminPort=1000\nHTTPPort=81\nadminport = 2000\nADMINPORT=3000\n"}},
       false,
       {"twice.cfg line 3: AdminPort given again (first on line 1)",
        "twice.cfg line 4: AdminPort given again (first on line 1)"},
       {{"AdminPort", "3000/0"}}},
      {"StrictConfig in the file makes every line an error, those before it too",
       {"-cfg", "strict.cfg"},
       {{"strict.cfg", "AdminPrt=1\nStrictConfig=1\n"}},
       false,
       {"strict.cfg line 1: unknown setting AdminPrt (did you mean AdminPort?)"},
       {{"StrictConfig", "1"}}},
      {"the host asks for strictness",
       {"-cfg", "f.cfg"},
       {{"f.cfg", "SilentInstal=1\n"}},
       true,
       {"f.cfg line 1: unknown setting SilentInstal (did you mean SilentInstall?)"},
       {{"SilentInstall", "0"}}},
      {"a clean file", {"-cfg", "ok.cfg"}, {{"ok.cfg", "AdminPort=1\nHTTPPort=2\n"}}, true, {}, {}},
  };
  for (const KeyCase& c : cases) {
    StartDir start(c.files);
    ASSERT_TRUE(start.ok()) << c.what;
    std::unique_ptr<DriverEnv> env;
    // INST_DRIVER_STRICT stands for the host asking for strictness. env lives to the end of the
    // iteration, so the variable is unset before the next case.
    if (c.strict) env.reset(new DriverEnv("INST_DRIVER_STRICT"));
    const RunResult r = start.Run(c.args);
    EXPECT_EQ(r.status, 7) << c.what << r.err;
    DriverOutput d = Split(r.out);
    ASSERT_TRUE(d.returned) << c.what;
    // StrictConfig=1 in the file makes every message from that file an error, those for earlier
    // lines too, so the prefix is chosen once from the final setting.
    const bool strict = c.strict || d.settings["StrictConfig"] == "1";
    std::string err;
    for (size_t i = 0; i < c.problems.size(); ++i) {
      // A problem for an absolute config path names it with the start folder, written "{tmp}" in
      // the case.
      const std::string problem = Expand(c.problems[i], start.path());
      EXPECT_EQ(d.settings["ConfigProblem." + std::to_string(i)], problem) << c.what;
      err += (strict ? "error: " : "warning: ") + problem + "\n";
    }
    // No problem one past the last expected index may exist, so the file produced exactly the
    // listed problems.
    EXPECT_EQ(d.settings.count("ConfigProblem." + std::to_string(c.problems.size())), 0u) << c.what;
    EXPECT_EQ(r.err, err) << c.what;
    // The known keys still apply even when the same file has problems.
    for (const auto& kv : c.expected) {
      EXPECT_EQ(d.settings.at(kv.first), kv.second) << c.what << ": " << kv.first;
    }
  }
}

}  // namespace
