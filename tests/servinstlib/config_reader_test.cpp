// The installer config reader refuses what it can't read whole: over-long
// lines, FIFOs and devices, and a refused file changes no setting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "inst_dump.h"
#include "inst_test_util.h"
#include "servinstlib/servinstlib.h"

namespace {

using namespace testutil;

// Each case is read into a freshly defaulted installer. The read must return -1 with errno
// EMSGSIZE and print exactly one line naming the offending line number. Every dumped setting must
// still equal the snapshot taken before, so AdminPort=1234 on an earlier line is not kept.
TEST(ConfigReader, AnOverLongLineRefusesTheWholeFileAndChangesNothing) {
  // "AdminRealm=" is 11 characters, so 1024 - 11 filler bytes make a line of exactly 1024, one
  // past the 1023 limit. In the CR case, 11 + 1012 + "\rX" gives 1025 only if the CR stays inside
  // the line; the 3-byte mark precedes a 1024-character line.
  const struct {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"1024 characters",
       "AdminPort=1234\nAdminRealm=" + std::string(1024 - 11, 'r') + "\nHTTPPort=81\n",
       "ERROR: line 2 of {f} is longer than 1023 characters\n"},
      {"1024 characters as the last line without a line end",
       "AdminPort=1234\nAdminRealm=" + std::string(1024 - 11, 'r'),
       "ERROR: line 2 of {f} is longer than 1023 characters\n"},
      {"a CR that does not end the line counts",
       "AdminRealm=" + std::string(1023 - 11, 'r') + "\rX\n",
       "ERROR: line 1 of {f} is longer than 1023 characters\n"},
      {"1,100 characters of install directory",
       "DefInstallPath=/" + std::string(1100, 'd') + "\nAdminPort=1234\n",
       "ERROR: line 1 of {f} is longer than 1023 characters\n"},
      {"a long line of zero bytes", std::string(5000, '\0'),
       "ERROR: line 1 of {f} is longer than 1023 characters\n"},
      {"a byte-order mark does not hide an over-long line",
       "\xEF\xBB\xBF"
       "AdminRealm=" +
           std::string(1024 - 11, 'r') + "\n",
       "ERROR: line 1 of {f} is longer than 1023 characters\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own folder and installer, so nothing read by one case can leak into the
    // next.
    TempDir tmp;
    const std::string f = tmp / "f";
    ASSERT_TRUE(WriteFile(f, c.text));
    ServerInstaller inst;
    inst.SetDefaults();
    // The snapshot is taken after SetDefaults, so the last comparison shows the refused read
    // changed no default.
    const auto before = insttest::Settings(inst);

    insttest::StdoutCapture out;
    // Clearing errno first means a stale EMSGSIZE from earlier work cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(inst.ReadInstallerDefaults(f.c_str()), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    std::string message = c.message;
    // The path is known only inside the loop, so the expected text carries "{f}" and gets it
    // replaced here.
    message.replace(message.find("{f}"), 3, f);
    EXPECT_EQ(out.Text(), message);
    EXPECT_EQ(insttest::Settings(inst), before);
  }
}

// The same refused file is read twice: once with the installer's console, where the reason must be
// printed, and once silent with no console, where nothing may be printed.
TEST(ConfigReader, TheReasonGoesToTheGivenConsoleOrNowhereWhenSilent) {
  TempDir tmp;
  const std::string f = tmp / "f";
  ASSERT_TRUE(WriteFile(f, std::string(1500, 'x') + "\n"));
  const std::string message = "ERROR: line 1 of " + f + " is longer than 1023 characters\n";
  int port = 5;
  // The list ends with an all-null row; port starts at 5 so any partial read would show.
  InstCfgItem items[] = {{"Port", &port, 2}, {nullptr, nullptr, 0}};

  ServerInstaller inst;
  {
    insttest::StdoutCapture out;
    EXPECT_EQ(inst.ReadInstallerConfigItems(f.c_str(), items, inst.Console), -1);
    EXPECT_EQ(out.Text(), message);
  }
  inst.SilentInstall = 1;
  {
    insttest::StdoutCapture out;
    EXPECT_EQ(inst.ReadInstallerConfigItems(f.c_str(), items, nullptr), -1);
    EXPECT_EQ(out.Text(), "");
  }
  // Neither refused read may have stored a value, so port keeps its starting 5.
  EXPECT_EQ(port, 5);
}

/// Runs `read` in a child that is killed after 5 seconds; the child's exit
/// status is what `read` returns, 99 when it hung.
template <typename Read>
int InChildWithDeadline(Read read) {
  const int status = RunInChild([&read] {
                       // The alarm is set inside the child, so a read that blocks is ended by
                       // SIGALRM there and the test process goes on.
                       alarm(5);
                       return read();
                     }).status;
  if (status == 128 + SIGALRM) return 99;
  // A status above 128 is taken as 128 plus a signal number and becomes 100 plus that number, for
  // example 139 becomes 111, so it cannot be mistaken for the 0, 1 or 2 the callers return.
  return status > 128 ? 100 + status - 128 : status;
}

TEST(ConfigReader, OnlyRegularFilesAreRead) {
  TempDir tmp;
  const std::string fifo = tmp / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    int err;
    // Whether a reason is printed: a directory is refused with EISDIR but silently.
    bool why;
  } cases[] = {
      {fifo, EINVAL, true},
      {"/dev/zero", EINVAL, true},
      {"/dev/null", EINVAL, true},
      {tmp.path(), EISDIR, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A FIFO without a writer or an endless device must not make it wait.
    const int rc = InChildWithDeadline([&] {
      ServerInstaller inst;
      inst.SilentInstall = 1;
      errno = 0;
      if (inst.ReadInstallerDefaults(c.path.c_str()) != -1) return 1;
      // 1 means the read did not fail and 2 means it failed with the wrong errno; the assertion
      // below tells these from a hang.
      return errno == c.err ? 0 : 2;
    });
    ASSERT_EQ(rc, 0) << (rc == 99 ? "the reader hung" : "wrong result or errno");

    // The read is repeated in this process, not silent, to check the printed reason, and only
    // after the child has shown that it returns.
    ServerInstaller inst;
    insttest::StdoutCapture out;
    EXPECT_EQ(inst.ReadInstallerDefaults(c.path.c_str()), -1);
    EXPECT_EQ(out.Text(), c.why ? "ERROR: " + c.path + " is not a regular file\n" : "");
  }
}

}  // namespace
