#include "base/lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace servinst {

namespace {

constexpr mode_t kLockMode = 0600;
/// Times a lock is taken again when its file was removed or replaced under it.
constexpr int kLockAttempts = 20;
/// The pause between two looks at a held lock.
constexpr long kBusyPauseMs = 50;

/// `what` with the system's text for `err` in parentheses.
std::string SystemError(const std::string& what, int err) {
  return what + " (" + std::strerror(err) + ")";
}

void PauseMs(long ms) {
  const struct timespec pause = {ms / 1000, (ms % 1000) * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

/// flock(`fd`, `how`), asked again when a signal cut it short.
int Flock(int fd, int how) {
  int rc;
  while ((rc = flock(fd, how)) != 0 && errno == EINTR) {
  }
  return rc;
}

/// True when `a` and `b` are the same file.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// True when the name `name` in `dirFd` is the file open as `fd`, not
/// following a link.
bool NameIsFile(int dirFd, const char* name, int fd) {
  struct stat opened {};
  struct stat named {};
  return fstat(fd, &opened) == 0 && fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(opened, named);
}

/// Calls `visit` with each line of the file at `path` until it returns
/// true; plain stdio, so that a static program carries no stream library.
template <typename Visit>
void EachLine(const char* path, Visit visit) {
  FILE* in = std::fopen(path, "re");
  if (in == nullptr) return;
  char* line = nullptr;
  size_t size = 0;
  while (getline(&line, &size, in) >= 0) {
    if (visit(line)) break;
  }
  std::free(line);
  std::fclose(in);
}

/// The process holding a lock on the file `st` describes, from /proc/locks;
/// 0 when the system does not tell.
pid_t LockingProcess(const struct stat& st) {
  pid_t holder = 0;
  EachLine("/proc/locks", [&](const char* line) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiting requests
    // carry "->" after the number and hold nothing.
    // Parsed by hand: a scanf would bring floating-point parsing into the stub.
    char* at = nullptr;
    std::strtol(line, &at, 10);
    if (at == line || *at != ':') return false;
    auto word = [&at]() {
      while (*at == ' ' || *at == '\t') ++at;
      const char* start = at;
      while (*at != '\0' && *at != ' ' && *at != '\t' && *at != '\n') ++at;
      return std::string(start, static_cast<size_t>(at - start));
    };
    ++at;
    const std::string type = word();
    if (type == "->") return false;
    word();  // ADVISORY or MANDATORY
    word();  // READ or WRITE
    const long pid = std::strtol(at, &at, 10);
    const unsigned long maj = std::strtoul(at, &at, 16);
    if (*at++ != ':') return false;
    const unsigned long min = std::strtoul(at, &at, 16);
    if (*at++ != ':') return false;
    const unsigned long long inode = std::strtoull(at, &at, 10);
    if (inode != static_cast<unsigned long long>(st.st_ino) || pid <= 0) return false;
    // A stacked file system shows its lower device for an flock: there the
    // inode decides.
    if ((maj != major(st.st_dev) || min != minor(st.st_dev)) && type != "FLOCK") return false;
    holder = static_cast<pid_t>(pid);
    return true;
  });
  return holder;
}

/// The real user of the process `pid`, from /proc/PID/status.
bool ProcessUser(pid_t pid, uid_t* uid) {
  bool found = false;
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  EachLine(path.c_str(), [&](const char* line) {
    if (std::strncmp(line, "Uid:", 4) != 0) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(line + 4, &end, 10);
    found = end != line + 4 && errno == 0;
    *uid = static_cast<uid_t>(number);
    return true;
  });
  return found;
}

/// Fills in who holds the lock on the file `st` describes, as far as the
/// system tells.
void DescribeHolder(const struct stat& st, LockHolder* holder) {
  holder->pid = LockingProcess(st);
  holder->uidKnown = holder->pid > 0 && ProcessUser(holder->pid, &holder->uid);
  holder->user.clear();
  if (holder->uidKnown) UserNameOf(holder->uid, &holder->user);
}

/// Ends a TakeLockFile that found `refusal`, with `text` as the reason.
bool Refuse(LockHolder* holder, LockRefusal refusal, const std::string& text, std::string* err) {
  holder->refusal = refusal;
  *err = text;
  return false;
}

}  // namespace

bool TakeLockFile(int dirFd, const char* name, const LockFileOptions& options, int* lockFd,
                  LockHolder* holder, std::string* err) {
  *lockFd = -1;
  *holder = LockHolder();
  err->clear();
  const std::string label = options.label != nullptr ? options.label : name;
  const std::string file = "the lock file " + label;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    int fd = openat(dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockMode);
    const bool created = fd >= 0;
    if (!created && errno == EEXIST) {
      // A leftover: opened never through a link, and never waiting on a
      // pipe put there.
      fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile: make it afresh
    }
    if (fd < 0) {
      return Refuse(holder, LockRefusal::kFailed, SystemError("cannot create " + file, errno), err);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      const int statErr = errno;
      close(fd);
      return Refuse(holder, LockRefusal::kFailed, SystemError("cannot read " + file, statErr), err);
    }
    if (!S_ISREG(st.st_mode)) {
      close(fd);
      return Refuse(holder, LockRefusal::kNotPlain, file + " is not a plain file", err);
    }
    if (created && fchmod(fd, kLockMode) != 0) {  // owner-only whatever the umask
      const int chmodErr = errno;
      close(fd);
      unlinkat(dirFd, name, 0);
      return Refuse(holder, LockRefusal::kFailed,
                    SystemError("cannot make " + file + " private", chmodErr), err);
    }
    if (st.st_uid != geteuid()) {
      // Another user's, held or not: never used.
      holder->owner = st.st_uid;
      UserNameOf(st.st_uid, &holder->ownerName);
      DescribeHolder(st, holder);
      close(fd);
      return Refuse(holder, LockRefusal::kForeign,
                    file + " belongs to user " +
                        (holder->ownerName.empty() ? std::to_string(st.st_uid) : holder->ownerName),
                    err);
    }
    if (!created && ((st.st_mode & 077) != 0 || st.st_nlink != 1)) {
      // Not one a locker made: others could open it and hold the lock.
      close(fd);
      if (unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) {
        return Refuse(holder, LockRefusal::kFailed, SystemError("cannot remove " + file, errno),
                      err);
      }
      continue;
    }
    int rc = 0;
    for (int look = 1;; ++look) {
      rc = Flock(fd, LOCK_EX | LOCK_NB);
      if (rc == 0 || errno != EWOULDBLOCK || look >= options.busyTries) break;
      PauseMs(kBusyPauseMs);
    }
    if (rc != 0) {
      const int lockErr = errno;
      if (lockErr == EWOULDBLOCK) {
        DescribeHolder(st, holder);
        close(fd);
        return Refuse(holder, LockRefusal::kBusy, file + " is held by another process", err);
      }
      if (options.unlockedWhereUnsupported) {
        *lockFd = fd;
        return true;
      }
      close(fd);
      return Refuse(holder, LockRefusal::kFailed, SystemError("cannot lock " + label, lockErr),
                    err);
    }
    // The run that held it before may have removed the name in between:
    // a lock on a file that no longer has the name excludes nobody.
    if (NameIsFile(dirFd, name, fd)) {
      *lockFd = fd;
      return true;
    }
    close(fd);
  }
  return Refuse(holder, LockRefusal::kFailed, "cannot lock " + label + ": it keeps being replaced",
                err);
}

bool TryLock(int fd, LockHolder* holder, std::string* err) {
  *holder = LockHolder();
  err->clear();
  if (Flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  const int lockErr = errno;
  struct stat st {};
  if (lockErr == EWOULDBLOCK && fstat(fd, &st) == 0) {
    holder->refusal = LockRefusal::kBusy;
    DescribeHolder(st, holder);
  } else {
    holder->refusal = LockRefusal::kFailed;
    *err = SystemError("cannot lock", lockErr);
  }
  return false;
}

bool ReleaseLockFile(int dirFd, const char* name, int lockFd, std::string* err) {
  bool ok = true;
  if (NameIsFile(dirFd, name, lockFd) && unlinkat(dirFd, name, 0) != 0) {
    *err = SystemError(std::string("cannot remove the lock file ") + name, errno);
    ok = false;
  }
  close(lockFd);
  return ok;
}

bool RemoveFreeLockFile(int dirFd, const char* name, int tries, int pauseMs) {
  for (int look = 1;; ++look) {
    const int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      close(fd);
      return false;
    }
    if (Flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::string ignored;
      return ReleaseLockFile(dirFd, name, fd, &ignored);
    }
    close(fd);
    if (look >= tries) return false;
    PauseMs(pauseMs);
  }
}

bool UserNameOf(uid_t uid, std::string* name) {
  bool found = false;
  EachLine("/etc/passwd", [&](const char* line) {
    // name:password:uid:...
    const char* first = std::strchr(line, ':');
    const char* second = first == nullptr ? nullptr : std::strchr(first + 1, ':');
    if (first == nullptr || first == line || second == nullptr) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(second + 1, &end, 10);
    if (end == second + 1 || *end != ':' || errno != 0 ||
        number != static_cast<unsigned long long>(uid)) {
      return false;
    }
    name->assign(line, static_cast<size_t>(first - line));
    found = true;
    return true;
  });
  return found;
}

bool ProcessHasOpen(pid_t pid, const std::string& path) {
  struct stat target {};
  if (pid <= 0 || stat(path.c_str(), &target) != 0) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const struct dirent* e = readdir(dir)) {
    struct stat st {};
    if (e->d_name[0] == '.' || stat((fds + "/" + e->d_name).c_str(), &st) != 0) continue;
    if (SameFile(st, target)) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace servinst
