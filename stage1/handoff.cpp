#include "stage1/handoff.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

namespace servinst {

namespace {

constexpr mode_t kLockMode = 0600;
constexpr mode_t kExecMode = 0755;

/// The signals after which the temporary helper is removed, and SIGCHLD,
/// which must keep its default action while the stub waits for its children.
constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD};
constexpr size_t kWatchedCount = sizeof(kWatchedSignals) / sizeof(kWatchedSignals[0]);

/// How the caller left each watched signal, in the order of kWatchedSignals.
struct sigaction g_callerAction[kWatchedCount];
/// Whether g_callerAction holds anything yet.
bool g_recorded = false;

/// The file to remove when a signal ends the run; read by the handler, so
/// the caller keeps it alive while it is set.
const char* volatile g_fileToRemove = nullptr;

/// Removes the watched file, then ends the process by `sig` as if uncaught.
extern "C" void RemoveFileAndReraise(int sig) {
  const char* path = g_fileToRemove;
  if (path != nullptr) unlink(path);
  signal(sig, SIG_DFL);
  raise(sig);
}

/// True when the caller left kWatchedSignals[i] ignored.
bool CallerIgnored(size_t i) { return g_recorded && g_callerAction[i].sa_handler == SIG_IGN; }

}  // namespace

int LockStartDirectory(const char* fallbackName, bool* busy, std::string* error) {
  *busy = false;
  // The directory itself carries the lock, so nothing is created and
  // nothing is left behind.
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int err = fd < 0 ? errno : 0;
  while (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    err = errno;
    close(fd);
    fd = -1;
  }
  if (fd >= 0) return fd;
  if (err == EWOULDBLOCK) {
    *busy = true;
    *error = "another installation is running in this directory";
    return -1;
  }
  // Where directories can't be locked (NFS takes only locks of files open
  // for writing), a lock file beside the extraction directory serves.
  fd = open(fallbackName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode);
  struct stat st {};
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
    errno = EINVAL;
  }
  if (fd < 0) {
    *error = std::string("cannot open the lock file ") + fallbackName + " (" +
             std::strerror(errno) + ")";
    return -1;
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    *busy = errno == EWOULDBLOCK;
    *error = *busy ? std::string("another installation is running in this directory")
                   : std::string("cannot lock ") + fallbackName + " (" + std::strerror(errno) + ")";
    close(fd);
    return -1;
  }
  return fd;
}

void RecordCallerSignals() {
  for (size_t i = 0; i < kWatchedCount; ++i)
    sigaction(kWatchedSignals[i], nullptr, &g_callerAction[i]);
  g_recorded = true;
  // An ignored SIGCHLD would leave no exit status to wait for.
  signal(SIGCHLD, SIG_DFL);
}

void RemoveOnSignal(const char* path) {
  g_fileToRemove = path;
  for (size_t i = 0; i < kWatchedCount; ++i) {
    if (kWatchedSignals[i] == SIGCHLD || CallerIgnored(i)) continue;
    signal(kWatchedSignals[i], RemoveFileAndReraise);
  }
}

void RemoveWatchedFile() {
  RestoreCallerSignals(false);
  const char* path = g_fileToRemove;
  g_fileToRemove = nullptr;
  if (path != nullptr) unlink(path);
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

void StartSecondStage(const char* dir, int argc, char** argv, int lockFd, bool* found,
                      std::string* reason) {
  *found = false;
  reason->clear();
  if (chdir(dir) != 0) {
    *reason = std::string("cannot enter ") + dir + " (" + std::strerror(errno) + ")";
    return;
  }
  struct Candidate {
    const char* path;
    const char* interpreter;  ///< null: the file itself is run
  };
  static constexpr Candidate kCandidates[] = {{"./Bin/setup", nullptr},
                                              {"./Bin/setup.sh", "bash"},
                                              {"./Bin/setup.pl", "perl"},
                                              {"./Bin/setup.py", "python"}};
  // The second stage inherits the lock and may close it when it finishes.
  if (lockFd >= 0) fcntl(lockFd, F_SETFD, 0);
  for (const Candidate& c : kCandidates) {
    std::string pathText = c.path;
    char* path = pathText.data();
    struct stat st {};
    if (stat(path, &st) != 0) continue;
    *found = true;
    std::vector<char*> args;
    if (c.interpreter == nullptr) {
      chmod(path, kExecMode);
      args.push_back(path);
    } else {
      args.push_back(const_cast<char*>(c.interpreter));
      args.push_back(path);
    }
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    std::fflush(nullptr);
    RestoreCallerSignals(true);
    execvp(args[0], args.data());
    const int err = errno;
    signal(SIGCHLD, SIG_DFL);
    std::string why;
    if (c.interpreter != nullptr && err == ENOENT) {
      why = std::string(c.path) + ": interpreter " + c.interpreter + " not found";
    } else if (c.interpreter == nullptr && err == EACCES) {
      why = std::string(c.path) + ": not executable (" + std::strerror(err) +
            "; is the directory mounted noexec?)";
    } else {
      why = std::string(c.path) + ": cannot be started (" + std::strerror(err) + ")";
    }
    *reason += (reason->empty() ? "" : "; ") + why;
  }
  if (lockFd >= 0) fcntl(lockFd, F_SETFD, FD_CLOEXEC);
}

}  // namespace servinst
