#include "base/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace servinst {

namespace {

/// Writes the pieces of a message to standard error without allocating: the
/// forked child of a threaded caller may not touch the heap.
void ChildSays(const char* a, const char* b, const char* c) {
  for (const char* s : {"Error: cannot ", a, b, " (", c, ")\n"}) {
    size_t len = std::strlen(s);
    while (len > 0) {
      ssize_t n = write(2, s, len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      s += n;
      len -= static_cast<size_t>(n);
    }
  }
}

/// In the child: `fd` becomes the standard descriptor `target`, open across
/// the exec.
bool Wire(int fd, int target) {
  if (fd < 0) return true;
  if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
  return dup2(fd, target) >= 0;
}

/// In the child: ends it after a failed start, telling why either on its
/// standard error or through `report` to the parent.
[[noreturn]] void ChildFails(int code, int report, bool inChild, const char* verb,
                             const char* what) {
  const int why = errno;
  if (inChild) {
    ChildSays(verb, what, std::strerror(why));
  } else if (report >= 0) {
    const ssize_t n = write(report, &why, sizeof why);
    (void)n;
  }
  _exit(code);
}

/// "cannot VERB NAME (reason)" in `err`, with errno left at `why`; false.
bool Failed(std::string* err, const char* verb, const char* name, int why) {
  *err = "cannot ";
  *err += verb;
  *err += name;
  *err += " (";
  *err += std::strerror(why);
  *err += ')';
  errno = why;
  return false;
}

int ShellStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Child::~Child() {
  if (pid_ > 0) {
    Stop(SIGTERM);
    std::string ignored;
    Wait(&ignored);
  }
}

bool Child::Start(const char* const* argv, int execFd, const ChildOptions& options,
                  std::string* err) {
  return Launch(nullptr, argv, execFd, nullptr, nullptr, options, err);
}

bool Child::StartShell(const std::string& text, const ChildOptions& options, std::string* err) {
  const char* argv[] = {"sh", "-c", text.c_str(), nullptr};
  return Launch("/bin/sh", argv, -1, nullptr, nullptr, options, err);
}

bool Child::Fork(int (*fn)(void*), void* arg, const ChildOptions& options, std::string* err) {
  return Launch(nullptr, nullptr, -1, fn, arg, options, err);
}

bool Child::Launch(const char* path, const char* const* argv, int execFd, int (*fn)(void*),
                   void* arg, const ChildOptions& options, std::string* err) {
  if (pid_ > 0) return Failed(err, "start ", "a second child on one Child", EBUSY);
  const char* name = argv != nullptr ? argv[0] : "a child process";
  // Without a report in the child, an exec failure comes back through this
  // pipe; a successful exec closes it empty.
  int report[2] = {-1, -1};
  if (argv != nullptr && !options.reportInChild && pipe2(report, O_CLOEXEC) != 0) {
    return Failed(err, "start ", name, errno);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (report[0] >= 0) close(report[0]);
    if (options.ownGroup) setpgid(0, 0);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sigismember(&options.defaultSignals, sig) == 1) signal(sig, SIG_DFL);
    }
    if (!Wire(options.in, 0) || !Wire(options.out, 1) || !Wire(options.err, 2)) {
      ChildFails(126, report[1], options.reportInChild, "set up ", name);
    }
    if (fn != nullptr) _exit(fn(arg));
    if (options.keepFd >= 0) fcntl(options.keepFd, F_SETFD, 0);
    if (options.dirFd >= 0 && fchdir(options.dirFd) != 0) {
      ChildFails(126, report[1], options.reportInChild, "enter ", options.dirName);
    }
    char* const* args = const_cast<char* const*>(argv);
    if (execFd >= 0) {
      // A script is read by its interpreter through the descriptor.
      fcntl(execFd, F_SETFD, 0);
      fexecve(execFd, args, environ);
    } else if (path != nullptr) {
      execv(path, args);
    } else {
      execvp(argv[0], args);
    }
    ChildFails(127, report[1], options.reportInChild, "run ", name);
  }
  const int forkErr = errno;
  if (report[1] >= 0) close(report[1]);
  if (pid < 0) {
    if (report[0] >= 0) close(report[0]);
    return Failed(err, "start ", name, forkErr);
  }
  // Set from both sides, so that a Stop right after the start reaches the group.
  if (options.ownGroup) setpgid(pid, pid);
  pid_ = pid;
  ownGroup_ = options.ownGroup;
  status_ = 0;
  if (report[0] < 0) return true;
  int why = 0;
  ssize_t n;
  while ((n = read(report[0], &why, sizeof why)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n != static_cast<ssize_t>(sizeof why)) return true;
  std::string ignored;
  Wait(&ignored);
  return Failed(err, "run ", name, why);
}

bool Child::Wait(std::string* err) {
  if (pid_ <= 0) {
    *err = "no child to wait for";
    errno = ECHILD;
    return false;
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno == EINTR) continue;
    // Reaped by someone else: the id may already name another process.
    if (errno == ECHILD) pid_ = -1;
    return Failed(err, "wait for ", "a child", errno);
  }
  pid_ = -1;
  status_ = status;
  return true;
}

bool Child::Stop(int sig) const {
  if (pid_ <= 0) return false;
  return kill(ownGroup_ ? -pid_ : pid_, sig) == 0;
}

pid_t Child::Release() {
  const pid_t pid = pid_;
  pid_ = -1;
  return pid;
}

int Child::ShellStatus() const { return ShellStatusOf(status_); }

int Child::Signal() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

int Child::ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

int WaitShellStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return ShellStatusOf(status);
}

}  // namespace servinst
