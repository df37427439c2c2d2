// Re-runs of the real image over an earlier installation: the manifest and
// --verify-install, passwords and hand-edited files that survive, a re-run
// that has nothing to do, and a running server that holds a port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "e2e/e2e_util.h"
#include "testutil.h"

namespace {

using namespace testutil;

// A same-version re-run prints this text, followed by the directory and "; nothing changed\n". The
// other tests check that it is absent.
constexpr const char kUnchanged[] = "Vireo Server 9.0.4.958 is already installed in ";

/// The value of `<Var NAME="value"/>` in a configuration text.
std::string ConfigVar(const std::string& text, const std::string& name) {
  // The leading "<Var " and the trailing =" make only an exact name match, so Port does not match
  // HTTPPort. For example, <Var HTTPPort="8080"/> with HTTPPort gives "8080". An absent name gives
  // "".
  const std::string open = "<Var " + name + "=\"";
  const size_t start = text.find(open);
  if (start == std::string::npos) return "";
  const size_t from = start + open.size();
  return text.substr(from, text.find('"', from) - from);
}

/// The password a note line "<who> <user> password <password>" gives.
std::string NotedPassword(const std::string& note, const std::string& who) {
  // Finds the first occurrence of who followed by a space, then the end of that line, then the
  // last space before that end. For example, "Administrator admin password abc123\n" with
  // Administrator gives "abc123".
  const size_t line = note.find(who + " ");
  if (line == std::string::npos) return "";
  const size_t end = note.find('\n', line);
  const size_t start = note.rfind(' ', end) + 1;
  return note.substr(start, end - start);
}

/// The last line of a log, without its time stamp.
std::string LastLogLine(const std::string& log) {
  // Dropping the final newline lets rfind find the start of the last line. With no newline at all,
  // npos + 1 wraps to 0 and the whole text is taken. Everything up to the first space is then
  // dropped, so "T1 status: unchanged\n" gives "status: unchanged".
  std::string text = ReadFile(log);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string line = text.substr(text.rfind('\n') + 1);
  return line.substr(line.find(' ') + 1);
}

/// A TCP listener on 127.0.0.1:`port`, as a running server holds it.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(fd_, 1) == 0;
  }
  // Closing releases the port at the end of the holder's scope. Copying is deleted, so no two
  // holders own one descriptor.
  ~PortHolder() {
    if (fd_ >= 0) close(fd_);
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class UpgradeTest : public ::testing::Test {
 protected:
  // Fails early, with a hint, when the image is absent. setup.ini holds the same ports for every
  // run, and SetConfig later edits it in place.
  void SetUp() override {
    ASSERT_TRUE(Exists(e2e::Image())) << "build the image target first";
    start_ = tmp_ / "start";
    dir_ = tmp_ / "srv";
    log_ = tmp_ / "install.log";
    ASSERT_EQ(RunCommand("mkdir -p " + Quote(start_)).status, 0);
    // One set of ports for every run, as a config file kept in a fleet's
    // configuration management gives them; no passwords.
    ports_ = e2e::ConfigWithPorts("");
    ASSERT_TRUE(WriteFile(start_ + "/setup.ini", ports_));
  }

  /// Runs the image without questions into the install directory, logging to log_.
  RunResult Install(const std::string& more = "") {
    return RunCommand(Quote(e2e::Image()) + " -p -d " + Quote(dir_) + " -cfg setup.ini --log " +
                          Quote(log_) + " " + more,
                      start_);
  }

  /// Replaces the config file's line for `key` with `key=value`.
  void SetConfig(const std::string& key, const std::string& value) {
    // Replaces the first "key=" through the end of its line and keeps the newline. If that line is
    // the last one and has no newline, find gives npos and the rest of the text is replaced.
    std::string text = ReadFile(start_ + "/setup.ini");
    const size_t at = text.find(key + "=");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, text.find('\n', at) - at, key + "=" + value);
    ASSERT_TRUE(WriteFile(start_ + "/setup.ini", text));
  }

  TempDir tmp_;
  std::string start_;
  std::string dir_;
  std::string log_;
  std::string ports_;
};

// Installs once, then re-runs with the same settings: the run must report unchanged and leave the
// tree and the start folder as they were, both plain and silent. --reinstall then forces the copy.
TEST_F(UpgradeTest, ASameVersionRerunChangesNothingAndReinstallForcesIt) {
  RunResult first = Install();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(LastLogLine(log_).find("status: installed"), std::string::npos);
  const std::string before = TreeState(dir_, TreeDetail::kUntouched);

  RunResult again = Install();
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find(kUnchanged + dir_ + "; nothing changed\n"), std::string::npos)
      << again.out;
  EXPECT_EQ(LastLogLine(log_), "status: unchanged");
  EXPECT_EQ(TreeState(dir_, TreeDetail::kUntouched), before);
  // After a run with nothing to do, the start folder must hold no extraction directory.
  EXPECT_FALSE(Exists(start_ + "/cvsetup"));

  // A silent re-run says nothing and leaves the same status.
  RunResult silent = RunCommand(
      Quote(e2e::Image()) + " -s -d " + Quote(dir_) + " -cfg setup.ini --log " + Quote(log_),
      start_);
  EXPECT_EQ(silent.status, 0) << silent.err;
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(LastLogLine(log_), "status: unchanged");
  EXPECT_EQ(TreeState(dir_, TreeDetail::kUntouched), before);

  // --reinstall skips the same-version check, so the unchanged message is absent and the earlier
  // Bin is kept as Bin.old.
  RunResult forced = Install("--reinstall");
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_EQ(forced.out.find(kUnchanged), std::string::npos) << forced.out;
  EXPECT_NE(LastLogLine(log_), "status: unchanged");
  EXPECT_TRUE(Exists(dir_ + "/Bin.old/slta"));
}

// Changing only HTTPPort in setup.ini makes the next run an upgrade. The earlier vxserver.cfg is
// then kept as vxserver.cfg.old.
TEST_F(UpgradeTest, AChangedSettingIsNoLongerNothingToDo) {
  ASSERT_EQ(Install().status, 0);
  SetConfig("HTTPPort", std::to_string(e2e::FreePort()));
  RunResult r = Install();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find(kUnchanged), std::string::npos) << r.out;
  EXPECT_NE(LastLogLine(log_), "status: unchanged");
  EXPECT_TRUE(Exists(dir_ + "/vxserver.cfg.old"));
}

// Takes a snapshot of the five users entries and of the password note. The administrator's
// password must be 6 characters long and equal MonitorPassword in vxserver.cfg.
TEST_F(UpgradeTest, PasswordsNotGivenKeepTheirValues) {
  ASSERT_EQ(Install().status, 0);
  const char* const entries[] = {"adm_b_db/users/admin", "cdi_b_db/users/admin",
                                 "enc_r_db/users/encoder", "enc_b_db/users/encoder",
                                 "enc_w_db/users/encoder"};
  std::map<std::string, std::string> earlier;
  for (const char* e : entries) earlier[e] = ReadFile(dir_ + "/" + e);
  const std::string note = ReadFile(dir_ + "/installer-passwords.txt");
  const std::string adminPassword = NotedPassword(note, "Administrator");
  ASSERT_EQ(adminPassword.size(), 6u) << note;
  ASSERT_EQ(ConfigVar(ReadFile(dir_ + "/vxserver.cfg"), "MonitorPassword"), adminPassword);

  // Another port makes this an upgrade that rewrites vxserver.cfg.
  SetConfig("AdminPort", std::to_string(e2e::FreePort()));
  RunResult r = Install();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* e : entries) EXPECT_EQ(ReadFile(dir_ + "/" + e), earlier[e]) << e;
  EXPECT_EQ(ConfigVar(ReadFile(dir_ + "/vxserver.cfg"), "MonitorPassword"), adminPassword);
  EXPECT_EQ(ReadFile(dir_ + "/installer-passwords.txt"), note);
  EXPECT_NE(r.out.find("Passwords kept from the earlier installation: administrator admin, "
                       "encoder encoder\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("New passwords made"), std::string::npos) << r.out;
  EXPECT_NE(ReadFile(log_).find("passwords kept: administrator admin, encoder encoder\n"),
            std::string::npos);
  // The log may name which passwords were kept, but never their value.
  EXPECT_EQ(ReadFile(log_).find(adminPassword), std::string::npos);

  // A password changed in the server since is that database's own; with the
  // plain entry gone, the digests can't give the password back and stay as
  // they are, while the missing entry gets a new one that is noted.
  ASSERT_TRUE(WriteFile(dir_ + "/adm_b_db/users/admin", "changed-in-server;*;1\n", 0600));
  // Only enc_b_db's entry is removed. enc_r_db and enc_w_db still hold the earlier encoder data
  // and must come through unchanged.
  ASSERT_EQ(unlink((dir_ + "/enc_b_db/users/encoder").c_str()), 0);
  // A fresh port again, so this run is not "nothing to do".
  SetConfig("AdminPort", std::to_string(e2e::FreePort()));
  r = Install();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(dir_ + "/adm_b_db/users/admin"), "changed-in-server;*;1\n");
  EXPECT_EQ(ReadFile(dir_ + "/cdi_b_db/users/admin"), earlier["cdi_b_db/users/admin"]);
  EXPECT_EQ(ConfigVar(ReadFile(dir_ + "/vxserver.cfg"), "MonitorPassword"), adminPassword);
  EXPECT_EQ(ReadFile(dir_ + "/enc_r_db/users/encoder"), earlier["enc_r_db/users/encoder"]);
  EXPECT_EQ(ReadFile(dir_ + "/enc_w_db/users/encoder"), earlier["enc_w_db/users/encoder"]);
  const std::string made = ReadFile(dir_ + "/installer-passwords.txt");
  const std::string newEncoder = NotedPassword(made, "Encoder");
  EXPECT_NE(newEncoder, NotedPassword(note, "Encoder"));
  // The kept administrator's password keeps its line of the earlier note.
  EXPECT_EQ(NotedPassword(made, "Administrator"), adminPassword) << made;
  // find and rfind agree only when "Administrator" occurs once, so the note keeps a single line
  // for it.
  EXPECT_EQ(made.find("Administrator"), made.rfind("Administrator")) << made;
  // The new encoder entry has the form password;*;1, the same form written by hand for admin
  // above.
  EXPECT_EQ(ReadFile(dir_ + "/enc_b_db/users/encoder"), newEncoder + ";*;1\n");
  EXPECT_NE(r.out.find("New passwords made: encoder encoder\n"), std::string::npos) << r.out;
}

// An installed file whose content was edited stays as edited, and the new version is written
// beside it as .new. vxserver.cfg keeps its 0640 mode, while the .new copy is 0600.
TEST_F(UpgradeTest, FilesChangedByHandAreKeptWithTheNewVersionBeside) {
  ASSERT_EQ(Install().status, 0);
  const std::string generated = ReadFile(dir_ + "/vxserver.cfg");
  const std::string script = ReadFile(dir_ + "/Bin/slta.sh");
  const std::string tuned = generated + "<!-- tuned by the administrator -->\n";
  ASSERT_TRUE(WriteFile(dir_ + "/vxserver.cfg", tuned, 0640));
  ASSERT_TRUE(WriteFile(dir_ + "/Bin/slta.sh", script + "# local change\n", 0750));

  RunResult r = Install();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(dir_ + "/vxserver.cfg"), tuned);
  EXPECT_EQ(ReadFile(dir_ + "/vxserver.cfg.new"), generated);
  EXPECT_EQ(ReadFile(dir_ + "/Bin/slta.sh"), script + "# local change\n");
  EXPECT_EQ(ReadFile(dir_ + "/Bin/slta.sh.new"), script);
  // lstat does not follow a link. 07777 keeps the permission, setuid, setgid and sticky bits and
  // drops the file type.
  struct stat st {};
  ASSERT_EQ(lstat((dir_ + "/vxserver.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(lstat((dir_ + "/vxserver.cfg.new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(r.out.find("vxserver.cfg was changed by hand and is kept; the new version is " + dir_ +
                       "/vxserver.cfg.new\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Bin/slta.sh was changed by hand and is kept"), std::string::npos);
  EXPECT_NE(ReadFile(log_).find("vxserver.cfg was changed by hand: kept it"), std::string::npos);

  // Kept once, it stays the administrator's: the next run has nothing to do.
  const std::string before = TreeState(dir_, TreeDetail::kUntouched);
  r = Install();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(LastLogLine(log_), "status: unchanged");
  EXPECT_EQ(TreeState(dir_, TreeDetail::kUntouched), before);
}

TEST_F(UpgradeTest, TheManifestRecordsTheDigestsOfTheFilesAsInstalled) {
  ASSERT_EQ(Install().status, 0);
  // The packer's list of digests stays with the installer.
  EXPECT_FALSE(Exists(dir_ + "/.vireo-dist-digests"));
  // Every recorded file, with its digest and mode, checked by sha256sum and stat.
  RunResult check = RunCommand(
      "grep '^file ' .vireo-install/manifest | while read -r kind mode digest path; do "
      "[ \"$(printf %04o 0$(stat -c %a \"$path\"))\" = \"$mode\" ] || echo \"mode $path\" >&2; "
      "printf '%s  %s\\n' \"$digest\" \"$path\"; done > ../sums && "
      "sha256sum --quiet -c ../sums && wc -l < ../sums",
      dir_);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.err.find("mode "), std::string::npos) << check.err;
  // At least five file lines must have been checked.
  EXPECT_GE(std::atoi(check.out.c_str()), 5) << check.out;
  for (const char* rel : {"Bin/slta", "Lib/stand-in-lib.txt"}) {
    // cut keeps the 64 hex characters of the SHA-256 digest, which must appear in the manifest as
    // " digest path\n".
    RunResult sum = RunCommand("sha256sum " + Quote(rel) + " | cut -c1-64", dir_);
    EXPECT_NE(ReadFile(dir_ + "/.vireo-install/manifest")
                  .find(" " + sum.out.substr(0, 64) + " " + rel + "\n"),
              std::string::npos)
        << rel;
  }
}

TEST_F(UpgradeTest, VerifyInstallListsWhatDiffers) {
  ASSERT_EQ(Install().status, 0);
  const std::string verify = Quote(e2e::Image()) + " -s --verify-install -d " + Quote(dir_);
  RunResult same = RunCommand(verify, start_);
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_NE(same.out.find(dir_ + " is as installed (Vireo Server 9.0.4.958 installed "),
            std::string::npos)
      << same.out;

  // One file changed and one removed: the "changed:" line comes before the "removed:" line, and
  // the counts are 1, 0 and 1.
  ASSERT_TRUE(WriteFile(dir_ + "/Bin/slta", "#!/bin/sh\necho patched\n", 0755));
  ASSERT_EQ(unlink((dir_ + "/Lib/stand-in-lib.txt").c_str()), 0);
  const std::string before = TreeState(dir_, TreeDetail::kUntouched);
  RunResult differs = RunCommand(verify, start_);
  EXPECT_EQ(differs.status, 1) << differs.out << differs.err;
  EXPECT_NE(differs.out.find("changed: Bin/slta\nremoved: Lib/stand-in-lib.txt\n" + dir_ +
                             " differs from what was installed"),
            std::string::npos)
      << differs.out;
  EXPECT_NE(differs.out.find("): 1 changed, 0 added, 1 removed\n"), std::string::npos);
  // Verifying must not modify the tree.
  EXPECT_EQ(TreeState(dir_, TreeDetail::kUntouched), before);

  // Cuts the quoted dir_ off the end of verify and appends another directory. This works only
  // because -d dir_ is the last argument. A directory without a manifest gives status 1 and names
  // the manifest path on standard error.
  RunResult none = RunCommand(
      verify.substr(0, verify.size() - Quote(dir_).size()) + Quote(tmp_ / "nothing-here"), start_);
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find(".vireo-install/manifest"), std::string::npos) << none.err;
}

TEST_F(UpgradeTest, APortHeldByTheEarlierInstallationNamesTheRunningServer) {
  ASSERT_EQ(Install().status, 0);
  // Reads the HTTP port the earlier install wrote, so the holder takes a port that installation
  // uses.
  const int port = std::stoi(ConfigVar(ReadFile(dir_ + "/vxserver.cfg"), "HTTPPort"));
  const std::string before = TreeState(dir_, TreeDetail::kUntouched);
  {
    PortHolder server(port);
    ASSERT_TRUE(server.ok());

    // With nothing to do, a running server is no obstacle.
    RunResult same = Install();
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    EXPECT_EQ(LastLogLine(log_), "status: unchanged");

    // A forced upgrade checks ports, so the held port stops it with status 1. The error names the
    // earlier installation's directory, and the tree is left as it was.
    RunResult r = Install("--reinstall");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("port " + std::to_string(port) +
                         " is held, probably by the running Vireo Server in " + dir_ +
                         ": stop it before upgrading\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(TreeState(dir_, TreeDetail::kUntouched), before);
  }

  // A port the earlier installation does not use is just in use.
  const int other = e2e::FreePort();
  PortHolder stranger(other);
  ASSERT_TRUE(stranger.ok());
  SetConfig("RTSPPort", std::to_string(other));
  RunResult r =
      RunCommand(Quote(e2e::Image()) + " -p -d " + Quote(dir_) + " -cfg setup.ini", start_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("stop it before upgrading"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("is in use on this machine"), std::string::npos) << r.out;
}

}  // namespace
