// Child processes: real programs started by name, by descriptor and as shell
// text, wired to real files, in directories of their choosing, waited for,
// stopped with their groups, and failures told where the caller asked.
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>

#include "testutil.h"

namespace {

using servinst::Child;
using servinst::ChildOptions;
using testutil::ReadFile;
using testutil::TempDir;

/// A file of the test folder opened for writing (close-on-exec, as every
/// descriptor of the callers is).
int WriteTo(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

/// Sets a signal's disposition for the test's span and restores it after.
class Disposition {
 public:
  Disposition(int sig, void (*handler)(int)) : sig_(sig) {
    struct sigaction act {};
    act.sa_handler = handler;
    sigaction(sig, &act, &saved_);
  }
  ~Disposition() { sigaction(sig_, &saved_, nullptr); }

 private:
  int sig_;
  struct sigaction saved_ {};
};

void Caught(int) {}

/// The signal mask "SigIgn" of /proc/self/status for a program run as `child`
/// is read by grep itself: the dispositions the program really got.
unsigned long long IgnoredByChild(const ChildOptions& base, const TempDir& tmp) {
  ChildOptions options = base;
  const int out = WriteTo(tmp / "sigign");
  options.out = out;
  const char* argv[] = {"grep", "^SigIgn:", "/proc/self/status", nullptr};
  Child child;
  std::string err;
  EXPECT_TRUE(child.Start(argv, -1, options, &err)) << err;
  EXPECT_TRUE(child.Wait(&err)) << err;
  close(out);
  const std::string line = ReadFile(tmp / "sigign");
  const size_t colon = line.find(':');
  return colon == std::string::npos ? 0 : std::stoull(line.substr(colon + 1), nullptr, 16);
}

bool Ignores(unsigned long long mask, int sig) { return ((mask >> (sig - 1)) & 1) != 0; }

TEST(Child, ProgramByNameReadsAndWritesTheGivenDescriptors) {
  TempDir tmp;
  ASSERT_TRUE(testutil::WriteFile(tmp / "in", "quiet words\n"));
  ChildOptions options;
  options.in = open((tmp / "in").c_str(), O_RDONLY | O_CLOEXEC);
  options.out = WriteTo(tmp / "out");
  const char* argv[] = {"tr", "a-z", "A-Z", nullptr};
  Child child;
  std::string err;
  ASSERT_TRUE(child.Start(argv, -1, options, &err)) << err;
  EXPECT_GT(child.pid(), 0);
  ASSERT_TRUE(child.Wait(&err)) << err;
  close(options.in);
  close(options.out);
  EXPECT_EQ(child.pid(), -1);
  EXPECT_EQ(child.ExitCode(), 0);
  EXPECT_EQ(child.Signal(), 0);
  EXPECT_EQ(ReadFile(tmp / "out"), "QUIET WORDS\n");
  EXPECT_FALSE(child.Wait(&err)) << "a child is waited for once";
}

TEST(Child, StatusIsWhatTheShellWouldSay) {
  const struct {
    const char* text;
    int shell;
    int code;
    int signal;
  } cases[] = {
      {"exit 0", 0, 0, 0},
      {"exit 3", 3, 3, 0},
      {"kill -KILL $$", 128 + SIGKILL, -1, SIGKILL},
      {"kill -TERM $$", 128 + SIGTERM, -1, SIGTERM},
  };
  for (const auto& c : cases) {
    Child child;
    std::string err;
    ASSERT_TRUE(child.StartShell(c.text, ChildOptions(), &err)) << err;
    ASSERT_TRUE(child.Wait(&err)) << err;
    EXPECT_EQ(child.ShellStatus(), c.shell) << c.text;
    EXPECT_EQ(child.ExitCode(), c.code) << c.text;
    EXPECT_EQ(child.Signal(), c.signal) << c.text;
  }
  // The same figure for a child waited for by its id alone.
  Child child;
  std::string err;
  ASSERT_TRUE(child.StartShell("exit 42", ChildOptions(), &err)) << err;
  EXPECT_EQ(servinst::WaitShellStatus(child.Release()), 42);
  EXPECT_EQ(servinst::WaitShellStatus(getpid()), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Child, WaitingSurvivesInterruptions) {
  // A caught signal interrupts waitpid again and again while the child runs.
  Disposition alarm(SIGALRM, Caught);
  Child child;
  std::string err;
  ASSERT_TRUE(child.StartShell("sleep 1; exit 5", ChildOptions(), &err)) << err;
  struct itimerval every {};
  every.it_interval.tv_usec = 20000;
  every.it_value.tv_usec = 20000;
  setitimer(ITIMER_REAL, &every, nullptr);
  const bool waited = child.Wait(&err);
  struct itimerval off {};
  setitimer(ITIMER_REAL, &off, nullptr);
  ASSERT_TRUE(waited) << err;
  EXPECT_EQ(child.ExitCode(), 5);
}

TEST(Child, AFailedStartIsToldWhereTheCallerAsked) {
  TempDir tmp;
  const char* argv[] = {"/nonexistent/prog", nullptr};
  // Told to the caller: Start fails with the reason and errno.
  {
    Child child;
    std::string err;
    EXPECT_FALSE(child.Start(argv, -1, ChildOptions(), &err));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(err, "cannot run /nonexistent/prog (No such file or directory)");
    EXPECT_EQ(child.pid(), -1);
  }
  // Told by the child on its standard error, with the shell's 127.
  {
    ChildOptions options;
    options.reportInChild = true;
    options.err = WriteTo(tmp / "err");
    Child child;
    std::string err;
    ASSERT_TRUE(child.Start(argv, -1, options, &err)) << err;
    ASSERT_TRUE(child.Wait(&err)) << err;
    close(options.err);
    EXPECT_EQ(child.ExitCode(), 127);
    EXPECT_EQ(ReadFile(tmp / "err"),
              "Error: cannot run /nonexistent/prog (No such file or directory)\n");
  }
  // A directory that can't be entered: 126, and the directory's own name.
  {
    ASSERT_TRUE(testutil::WriteFile(tmp / "plain", ""));
    ChildOptions options;
    options.reportInChild = true;
    options.dirFd = open((tmp / "plain").c_str(), O_RDONLY | O_CLOEXEC);
    options.dirName = "the extraction directory";
    options.err = WriteTo(tmp / "err");
    const char* pwd[] = {"pwd", nullptr};
    Child child;
    std::string err;
    ASSERT_TRUE(child.Start(pwd, -1, options, &err)) << err;
    ASSERT_TRUE(child.Wait(&err)) << err;
    close(options.dirFd);
    close(options.err);
    EXPECT_EQ(child.ExitCode(), 126);
    EXPECT_EQ(ReadFile(tmp / "err"),
              "Error: cannot enter the extraction directory (Not a directory)\n");
  }
}

TEST(Child, RunsInTheGivenDirectoryAndKeepsTheGivenDescriptor) {
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "work").c_str(), 0700), 0);
  ChildOptions options;
  options.dirFd = open((tmp / "work").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int kept = WriteTo(tmp / "kept");
  const int dropped = WriteTo(tmp / "dropped");
  options.keepFd = kept;
  const std::string text = "pwd -P >&" + std::to_string(kept) + "; { echo x >&" +
                           std::to_string(dropped) + "; } 2>/dev/null || echo closed >&" +
                           std::to_string(kept);
  Child child;
  std::string err;
  ASSERT_TRUE(child.StartShell(text, options, &err)) << err;
  ASSERT_TRUE(child.Wait(&err)) << err;
  close(options.dirFd);
  close(kept);
  close(dropped);
  char real[PATH_MAX];
  ASSERT_NE(realpath((tmp / "work").c_str(), real), nullptr);
  EXPECT_EQ(ReadFile(tmp / "kept"), std::string(real) + "\nclosed\n");
  EXPECT_EQ(ReadFile(tmp / "dropped"), "");
  // The caller's own directory is untouched.
  char here[PATH_MAX];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  EXPECT_NE(std::string(here), std::string(real));
}

TEST(Child, RunsAProgramFromItsDescriptorScriptsIncluded) {
  TempDir tmp;
  ASSERT_TRUE(testutil::WriteFile(tmp / "prog", "#!/bin/sh\necho \"run as $0 with $1\"\n", 0700));
  // Close-on-exec, as the stub's sealed copy of its helper is.
  const int fd = open((tmp / "prog").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink((tmp / "prog").c_str()), 0) << "the program has no name any more";
  ChildOptions options;
  options.out = WriteTo(tmp / "out");
  const char* argv[] = {"helper", "arg", nullptr};
  Child child;
  std::string err;
  ASSERT_TRUE(child.Start(argv, fd, options, &err)) << err;
  ASSERT_TRUE(child.Wait(&err)) << err;
  close(fd);
  close(options.out);
  EXPECT_EQ(child.ExitCode(), 0);
  EXPECT_NE(ReadFile(tmp / "out").find(" with arg\n"), std::string::npos) << ReadFile(tmp / "out");
}

TEST(Child, SignalsIgnoredStayIgnoredUnlessSetBackToDefault) {
  TempDir tmp;
  Disposition pipe(SIGPIPE, SIG_IGN);
  Disposition quit(SIGQUIT, SIG_IGN);
  Disposition usr1(SIGUSR1, Caught);
  const unsigned long long kept = IgnoredByChild(ChildOptions(), tmp);
  EXPECT_TRUE(Ignores(kept, SIGPIPE));
  EXPECT_TRUE(Ignores(kept, SIGQUIT));
  EXPECT_FALSE(Ignores(kept, SIGUSR1)) << "a caught signal is default after the exec";

  ChildOptions options;
  sigaddset(&options.defaultSignals, SIGPIPE);
  const unsigned long long reset = IgnoredByChild(options, tmp);
  EXPECT_FALSE(Ignores(reset, SIGPIPE));
  EXPECT_TRUE(Ignores(reset, SIGQUIT)) << "only the signals named are set back";
}

TEST(Child, StopReachesTheWholeGroupOfAChildThatHasOne) {
  TempDir tmp;
  ChildOptions options;
  options.ownGroup = true;
  Child child;
  std::string err;
  // The shell starts a grandchild and tells its id, then waits for it.
  const std::string text = "sleep 60 & echo $! > " + testutil::Quote(tmp / "grandchild") + "; wait";
  ASSERT_TRUE(child.StartShell(text, options, &err)) << err;
  EXPECT_EQ(getpgid(child.pid()), child.pid());
  EXPECT_NE(getpgid(child.pid()), getpgrp());
  pid_t grandchild = 0;
  for (int i = 0; i < 500 && grandchild == 0; ++i) {
    const std::string id = ReadFile(tmp / "grandchild");
    if (!id.empty() && id.back() == '\n') grandchild = std::stoi(id);
    if (grandchild == 0) usleep(10000);
  }
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(child.Stop(SIGTERM));
  ASSERT_TRUE(child.Wait(&err)) << err;
  EXPECT_EQ(child.Signal(), SIGTERM);
  EXPECT_FALSE(child.Stop(SIGTERM)) << "nothing left to stop";
  // The grandchild got the signal too: it ends (and init reaps it).
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = kill(grandchild, 0) != 0 && errno == ESRCH;
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone) << "the grandchild " << grandchild << " still runs";
}

TEST(Child, AChildLeftRunningEndsWithItsOwner) {
  pid_t pid = -1;
  {
    Child child;
    std::string err;
    ASSERT_TRUE(child.StartShell("exec sleep 60", ChildOptions(), &err)) << err;
    pid = child.pid();
    ASSERT_EQ(kill(pid, 0), 0);
  }
  // Stopped and waited for: not even a zombie is left.
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Child, AChildReapedElsewhereIsForgottenNotSignalled) {
  Child child;
  std::string err;
  ASSERT_TRUE(child.StartShell("exit 0", ChildOptions(), &err)) << err;
  int status = 0;
  ASSERT_EQ(waitpid(child.pid(), &status, 0), child.pid());
  EXPECT_FALSE(child.Wait(&err));
  EXPECT_EQ(err, "cannot wait for a child (No child processes)");
  // Its id may be another process's by now: no signal may go there.
  EXPECT_EQ(child.pid(), -1);
  EXPECT_FALSE(child.Stop(SIGTERM));
}

/// What the forked function is given.
struct Job {
  int out;
  const char* text;
};

int WriteJob(void* arg) {
  const Job* job = static_cast<const Job*>(arg);
  const ssize_t n = write(job->out, job->text, std::strlen(job->text));
  return n == static_cast<ssize_t>(std::strlen(job->text)) ? 7 : 1;
}

TEST(Child, ForkRunsAFunctionAndEndsWithItsResult) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Job job = {fds[1], "from the fork"};
  Child child;
  std::string err;
  ASSERT_TRUE(child.Fork(WriteJob, &job, ChildOptions(), &err)) << err;
  close(fds[1]);
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  ASSERT_TRUE(child.Wait(&err)) << err;
  EXPECT_EQ(child.ExitCode(), 7);
  EXPECT_EQ(got, "from the fork");
}

}  // namespace
