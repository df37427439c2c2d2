#include "stage1/handoff.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/lock.h"
#include "base/pathutil.h"
#include "base/startdir.h"
#include "base/tree.h"
#include "image/image_facts.h"
#include "stage1/extract.h"

namespace servinst {

namespace {

constexpr mode_t kExecMode = 0755;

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
/// Notes a stop signal.
extern "C" void NoteStop(int sig, siginfo_t*, void*) {
  if (getpid() != g_mainPid) {
    signal(sig, SIG_DFL);
    raise(sig);  // delivered once the handler returns
    return;
  }
  if (g_stop == 0) g_stop = sig;
}

/// True when the caller left kWatchedSignals[i] ignored.
bool CallerIgnored(size_t i) { return g_recorded && g_callerAction[i].sa_handler == SIG_IGN; }

/// The forms a second stage may take: the program itself, or a script read
/// by its interpreter.
struct Candidate {
  const char* suffix;
  const char* interpreter;  ///< null: the file itself is run
};
constexpr Candidate kCandidates[] = {
    {"", nullptr}, {".sh", "bash"}, {".pl", "perl"}, {".py", "python"}};

/// Why the exec of `path` (of the form `c`) failed with `err`.
std::string ExecFailure(const std::string& path, const Candidate& c, int err) {
  if (c.interpreter != nullptr && err == ENOENT) {
    return path + ": interpreter " + c.interpreter + " not found";
  }
  if (c.interpreter == nullptr && err == EACCES) {
    return path + ": not executable (" + std::strerror(err) + ")";
  }
  return path + ": cannot be started (" + std::strerror(err) + ")";
}

/// The signals a terminal or a shell sends to a whole job.
constexpr int kJobSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU};
/// The signal mask before StartCleanUpWatcher blocked kJobSignals.
sigset_t g_unblocked;

/// Closes every descriptor above 2 but those in `keep`.
void CloseAllBut(const std::vector<int>& keep) {
  std::vector<int> open;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') open.push_back(std::atoi(e->d_name));
    }
    closedir(dir);
  } else {
    for (int fd = 3; fd < 1024; ++fd) open.push_back(fd);
  }
  for (int fd : open) {
    bool kept = fd <= 2;
    for (int k : keep) kept = kept || fd == k;
    if (!kept) close(fd);
  }
}

/// Waits until the process `pid` (also open as `pidFd`, or -1) has ended.
void AwaitEnd(pid_t pid, int pidFd) {
  if (pidFd >= 0) {
    pollfd ended = {pidFd, POLLIN, 0};
    while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  // Without process descriptors: look every tenth of a second.
  while (kill(pid, 0) == 0 || errno == EPERM) usleep(100000);
}

/// The watcher's whole life: waits for `pid` to end, then cleans up.
[[noreturn]] void Watch(pid_t pid, int pidFd, int parentFd, const char* dirName, int dirFd,
                        const char* lockName) {
  // Signals aimed at the installer's job before setsid took the watcher out
  // of it are still blocked: ignoring them drops them.
  for (int sig : kJobSignals) signal(sig, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  setsid();
  sigprocmask(SIG_SETMASK, &g_unblocked, nullptr);
  signal(SIGTERM, SIG_DFL);
  const int terminal = g_haveTerminal ? dup(0) : -1;
  const int devNull = open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2 && devNull >= 0; ++fd) dup2(devNull, fd);
  // A descriptor of its own: the one it was given carries the directory's
  // lock, which must end with the second stage, not with the watcher.
  const int own = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  CloseAllBut({pidFd, parentFd, own, terminal});

  AwaitEnd(pid, pidFd);
  struct termios now {};
  if (terminal >= 0 && tcgetattr(terminal, &now) == 0 &&
      (now.c_lflag != g_terminal.c_lflag || now.c_iflag != g_terminal.c_iflag ||
       now.c_oflag != g_terminal.c_oflag)) {
    tcsetattr(terminal, TCSANOW, &g_terminal);
  }
  if (own >= 0) {
    // The contents go through the watcher's own descriptor. The name goes
    // only while the watcher holds the start directory's lock: a run started
    // here meanwhile takes that lock before it makes its ./cvsetup, which a
    // removal by name could otherwise take for this one.
    int lockFd = -1;
    LockHolder holder;
    std::string err;
    if (TakeLockFile(parentFd, lockName, LockFileOptions(), &lockFd, &holder, &err)) {
      RemoveOwnTree(parentFd, dirName, own);
      ReleaseLockFile(parentFd, lockName, lockFd, &err);
    } else {
      EmptyDirAt(own, &err);
    }
  }
  // The lock file goes once it is free: looked at for five seconds while a
  // process that the second stage left behind holds it.
  RemoveFreeLockFile(parentFd, lockName, 50, 100);
  _exit(0);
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

bool StartCleanUpWatcher(int parentFd, const char* dirName, int dirFd, const char* lockName,
                         std::string* error) {
  const pid_t self = getpid();
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, self, 0));
  std::fflush(nullptr);
  // The watcher starts with the job's signals blocked, so that one that
  // comes before it has left the job can't end it.
  sigset_t jobSignals;
  sigemptyset(&jobSignals);
  for (int sig : kJobSignals) sigaddset(&jobSignals, sig);
  sigprocmask(SIG_BLOCK, &jobSignals, &g_unblocked);
  // Forked twice, so that the second stage has no child it did not make.
  const pid_t middle = fork();
  if (middle == 0) {
    const pid_t watcher = fork();
    if (watcher == 0) Watch(self, pidFd, parentFd, dirName, dirFd, lockName);
    _exit(watcher < 0 ? 1 : 0);
  }
  const int forkErr = errno;
  sigprocmask(SIG_SETMASK, &g_unblocked, nullptr);
  if (pidFd >= 0) close(pidFd);
  int status = 0;
  if (middle > 0) {
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (middle < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = std::string("cannot start the clean-up (") +
             std::strerror(middle < 0 ? forkErr : EAGAIN) + ")";
    return false;
  }
  return true;
}

void ExecSecondStage(int dirFd, const char* name, int argc, char** argv, int lockFd,
                     const std::string& startDir, SecondStageFailure* failure) {
  *failure = SecondStageFailure();
  if (fchdir(dirFd) != 0) {
    failure->reason =
        std::string("cannot enter the extraction directory (") + std::strerror(errno) + ")";
    return;
  }
  // The second stage inherits the lock and may close it when it finishes.
  if (lockFd >= 0) fcntl(lockFd, F_SETFD, 0);
  if (startDir.empty()) {
    unsetenv(kStartDirVariable);
  } else {
    setenv(kStartDirVariable, startDir.c_str(), 1);
  }
  const std::string base =
      std::string("./") + (name != nullptr && name[0] != '\0' ? name : kDefaultSecondStage);
  for (const Candidate& c : kCandidates) {
    const std::string path = base + c.suffix;
    struct stat st {};
    if (fstatat(dirFd, path.c_str(), &st, 0) != 0) continue;
    failure->found = true;
    std::string why;
    if (S_ISDIR(st.st_mode)) {
      why = path + ": is a directory";
    } else {
      // Only the file the archive holds is made executable, never what a link names.
      struct stat own {};
      if (c.interpreter == nullptr &&
          fstatat(dirFd, path.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(own.st_mode)) {
        fchmodat(dirFd, path.c_str(), kExecMode, 0);
      }
      std::vector<char*> args;
      if (c.interpreter != nullptr) args.push_back(const_cast<char*>(c.interpreter));
      args.push_back(const_cast<char*>(path.c_str()));
      for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
      args.push_back(nullptr);
      std::fflush(nullptr);
      RestoreCallerSignals(true);
      execvp(args[0], args.data());
      const int err = errno;
      CatchStopSignals();
      signal(SIGCHLD, SIG_DFL);
      why = ExecFailure(path, c, err);
    }
    failure->reason += (failure->reason.empty() ? "" : "; ") + why;
  }
  if (lockFd >= 0) fcntl(lockFd, F_SETFD, FD_CLOEXEC);
}

}  // namespace servinst
