#include "stage1/handoff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/pathutil.h"

namespace servinst {

namespace {

constexpr mode_t kExecMode = 0755;
/// Tells the second stage where the image was started, since it runs
/// elsewhere when the image unpacks into another directory.
constexpr const char kStartDirVariable[] = "SERVINST_START_DIR";

/// The signals that stop a run, and SIGCHLD, which must keep its default
/// action while the stub waits for its children.
constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD};
constexpr size_t kWatchedCount = sizeof(kWatchedSignals) / sizeof(kWatchedSignals[0]);

/// How the caller left each watched signal, in the order of kWatchedSignals.
struct sigaction g_callerAction[kWatchedCount];
/// Whether g_callerAction holds anything yet.
bool g_recorded = false;
/// The terminal's settings when the stub started, if standard input is one.
struct termios g_terminal;
bool g_haveTerminal = false;

/// The first stage's own process: a forked child that has not yet run
/// another program treats the stop signals as if uncaught.
pid_t g_mainPid = 0;
/// The first stop signal that arrived, or 0.
volatile sig_atomic_t g_stop = 0;
/// The running second stage, or 0.
volatile pid_t g_secondStage = 0;

/// Notes a stop signal; passes one sent to this process alone on to the
/// second stage (one from the terminal reaches its whole group anyway).
extern "C" void NoteStop(int sig, siginfo_t* info, void*) {
  if (getpid() != g_mainPid) {
    signal(sig, SIG_DFL);
    raise(sig);  // delivered once the handler returns
    return;
  }
  if (g_stop == 0) g_stop = sig;
  const pid_t child = g_secondStage;
  if (child > 0 && info != nullptr && info->si_code <= 0 && info->si_pid != child) {
    kill(child, sig);
  }
}

/// True when the caller left kWatchedSignals[i] ignored.
bool CallerIgnored(size_t i) { return g_recorded && g_callerAction[i].sa_handler == SIG_IGN; }

struct Candidate {
  const char* path;
  const char* interpreter;  ///< null: the file itself is run
};
constexpr Candidate kCandidates[] = {{"./Bin/setup", nullptr},
                                     {"./Bin/setup.sh", "bash"},
                                     {"./Bin/setup.pl", "perl"},
                                     {"./Bin/setup.py", "python"}};

/// Why the exec of `c` failed with `err`.
std::string ExecFailure(const Candidate& c, int err) {
  if (c.interpreter != nullptr && err == ENOENT) {
    return std::string(c.path) + ": interpreter " + c.interpreter + " not found";
  }
  if (c.interpreter == nullptr && err == EACCES) {
    return std::string(c.path) + ": not executable (" + std::strerror(err) + ")";
  }
  return std::string(c.path) + ": cannot be started (" + std::strerror(err) + ")";
}

/// In the forked child: enters the directory and execs each candidate in
/// turn; writes why none started to `report` and exits with 127.
[[noreturn]] void ExecCandidates(int dirFd, const std::vector<const Candidate*>& candidates,
                                 const std::vector<char*>& args, int lockFd,
                                 const std::string& startDir, int report) {
  std::string reasons;
  if (fchdir(dirFd) != 0) {
    reasons = std::string("cannot enter the extraction directory (") + std::strerror(errno) + ")";
  } else {
    // The second stage inherits the lock and may close it when it finishes.
    if (lockFd >= 0) fcntl(lockFd, F_SETFD, 0);
    if (startDir.empty()) {
      unsetenv(kStartDirVariable);
    } else {
      setenv(kStartDirVariable, startDir.c_str(), 1);
    }
    RestoreCallerSignals(true);
    for (const Candidate* c : candidates) {
      std::vector<char*> argv;
      if (c->interpreter != nullptr) argv.push_back(const_cast<char*>(c->interpreter));
      argv.push_back(const_cast<char*>(c->path));
      argv.insert(argv.end(), args.begin(), args.end());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      reasons += (reasons.empty() ? "" : "; ") + ExecFailure(*c, errno);
    }
  }
  WriteAll(report, reasons.data(), reasons.size());
  _exit(127);
}

}  // namespace

void RecordCallerSignals() {
  for (size_t i = 0; i < kWatchedCount; ++i)
    sigaction(kWatchedSignals[i], nullptr, &g_callerAction[i]);
  g_recorded = true;
  g_mainPid = getpid();
  g_haveTerminal = isatty(0) && tcgetattr(0, &g_terminal) == 0;
  // An ignored SIGCHLD would leave no exit status to wait for.
  signal(SIGCHLD, SIG_DFL);
}

void CatchStopSignals() {
  struct sigaction note {};
  note.sa_sigaction = NoteStop;
  note.sa_flags = SA_SIGINFO;  // no SA_RESTART: a wait ends early and looks
  sigemptyset(&note.sa_mask);
  for (size_t i = 0; i < kWatchedCount; ++i) {
    if (kWatchedSignals[i] == SIGCHLD || CallerIgnored(i)) continue;
    sigaction(kWatchedSignals[i], &note, nullptr);
  }
}

int StopSignal() { return g_stop; }

void EndBySignal(int sig) {
  std::fflush(nullptr);
  if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGKILL || sig == SIGPIPE ||
      sig == SIGALRM || sig == SIGUSR1 || sig == SIGUSR2) {
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
  }
  std::exit(128 + sig);
}

void RestoreTerminal() {
  if (!g_haveTerminal) return;
  // A run in the background may still set the terminal it started with.
  const int blocked[] = {SIGTTOU};
  SignalsBlocked quiet(blocked);
  tcsetattr(0, TCSANOW, &g_terminal);
}

void RestoreCallerSignals(bool withChild) {
  for (size_t i = 0; i < kWatchedCount; ++i) {
    if (kWatchedSignals[i] == SIGCHLD && !withChild) continue;
    if (g_recorded) {
      sigaction(kWatchedSignals[i], &g_callerAction[i], nullptr);
    } else {
      signal(kWatchedSignals[i], SIG_DFL);
    }
  }
}

void RunSecondStageIn(int dirFd, const std::vector<char*>& args, int lockFd,
                      const std::string& startDir, SecondStageEnd* end) {
  *end = SecondStageEnd();
  std::vector<const Candidate*> runnable;
  for (const Candidate& c : kCandidates) {
    struct stat st {};
    if (fstatat(dirFd, c.path, &st, 0) != 0) continue;
    end->found = true;
    if (S_ISDIR(st.st_mode)) {
      end->reason += (end->reason.empty() ? "" : "; ") + std::string(c.path) + ": is a directory";
      continue;
    }
    // Only the file the archive holds is made executable, never what a link names.
    struct stat own {};
    if (c.interpreter == nullptr && fstatat(dirFd, c.path, &own, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(own.st_mode)) {
      fchmodat(dirFd, c.path, kExecMode, 0);
    }
    runnable.push_back(&c);
  }
  if (runnable.empty()) return;

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    end->reason = std::string("cannot start it (") + std::strerror(errno) + ")";
    return;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    ExecCandidates(dirFd, runnable, args, lockFd, startDir, report[1]);
  }
  close(report[1]);
  if (pid < 0) {
    end->reason = std::string("cannot start it (") + std::strerror(errno) + ")";
    close(report[0]);
    return;
  }
  g_secondStage = pid;
  // The report pipe closes on a successful exec: nothing read means started.
  std::string failed;
  char buf[512];
  for (;;) {
    const ssize_t n = read(report[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    failed.append(buf, static_cast<size_t>(n));
  }
  close(report[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  g_secondStage = 0;
  if (!failed.empty()) {
    end->reason += (end->reason.empty() ? "" : "; ") + failed;
    return;
  }
  end->started = true;
  if (WIFSIGNALED(status)) {
    end->signal = WTERMSIG(status);
  } else {
    end->status = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  }
}

}  // namespace servinst
