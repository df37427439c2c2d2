#include "base/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace servinst {

namespace {

constexpr mode_t kLockMode = 0600;
/// Times a lock is taken again when its file was removed under it.
constexpr int kLockAttempts = 20;

/// `what` with the system's text for `err` in parentheses.
std::string SystemError(const std::string& what, int err) {
  return what + " (" + std::strerror(err) + ")";
}

/// "user NAME", or "user UID" when the name can't be read.
std::string UserText(uid_t uid) {
  std::string name;
  if (!UserNameOf(uid, &name)) name = std::to_string(uid);
  return "user " + name;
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

/// The process holding an flock on the file (`dev`, `ino`), from
/// /proc/locks; 0 when the system does not tell.
pid_t FlockHolder(dev_t dev, ino_t ino) {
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
    if (word() != "FLOCK") return false;
    word();  // ADVISORY or MANDATORY
    word();  // READ or WRITE
    const long pid = std::strtol(at, &at, 10);
    const unsigned long maj = std::strtoul(at, &at, 16);
    if (*at++ != ':') return false;
    const unsigned long min = std::strtoul(at, &at, 16);
    if (*at++ != ':') return false;
    const unsigned long long inode = std::strtoull(at, &at, 10);
    if (maj == major(dev) && min == minor(dev) && inode == static_cast<unsigned long long>(ino) &&
        pid > 0) {
      holder = static_cast<pid_t>(pid);
      return true;
    }
    return false;
  });
  return holder;
}

/// Fills `holder` for a lock on (`dev`, `ino`) that another process holds.
void DescribeHolder(dev_t dev, ino_t ino, LockHolder* holder) {
  holder->busy = true;
  holder->pid = FlockHolder(dev, ino);
  holder->user.clear();
  if (holder->pid <= 0) return;
  struct stat proc {};
  const std::string path = "/proc/" + std::to_string(holder->pid);
  if (stat(path.c_str(), &proc) == 0 && proc.st_uid != geteuid()) {
    holder->user = UserText(proc.st_uid).substr(5);
  }
}

/// Opens the lock file, creating it when absent; -1 with the reason in `err`.
int OpenLockFile(int dirFd, const char* name, LockHolder* holder, std::string* err) {
  for (;;) {
    int fd = openat(dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockMode);
    if (fd >= 0) {
      // Owner-only whatever the umask.
      if (fchmod(fd, kLockMode) != 0) {
        *err = SystemError(std::string("cannot make the lock file ") + name + " private", errno);
        close(fd);
        unlinkat(dirFd, name, 0);
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST) {
      *err = SystemError(std::string("cannot create the lock file ") + name, errno);
      return -1;
    }
    // A leftover: taken over only when it is the caller's own plain file.
    struct stat st {};
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile: create it
      *err = SystemError(std::string("cannot read the lock file ") + name, errno);
      return -1;
    }
    if (!S_ISREG(st.st_mode)) {
      *err = std::string("the lock file ") + name + " is not a plain file";
      return -1;
    }
    if (st.st_uid != geteuid()) {
      // Whoever holds it is running; an unheld one is still not ours to use.
      pid_t pid = FlockHolder(st.st_dev, st.st_ino);
      if (pid > 0) {
        DescribeHolder(st.st_dev, st.st_ino, holder);
        if (holder->user.empty()) holder->user = UserText(st.st_uid).substr(5);
        err->clear();
        return -1;
      }
      *err = std::string("the lock file ") + name + " belongs to " + UserText(st.st_uid);
      return -1;
    }
    fd = openat(dirFd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) continue;
    if (fd < 0) {
      *err = SystemError(std::string("cannot open the lock file ") + name, errno);
      return -1;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
      close(fd);  // replaced between the look and the open: look again
      continue;
    }
    return fd;
  }
}

}  // namespace

bool TakeLockFile(int dirFd, const char* name, int* lockFd, LockHolder* holder, std::string* err) {
  *lockFd = -1;
  *holder = LockHolder();
  err->clear();
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    int fd = OpenLockFile(dirFd, name, holder, err);
    if (fd < 0) return false;
    int rc;
    while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    struct stat opened {};
    if (rc != 0) {
      const int lockErr = errno;
      if (lockErr == EWOULDBLOCK && fstat(fd, &opened) == 0) {
        DescribeHolder(opened.st_dev, opened.st_ino, holder);
      } else {
        *err = SystemError(std::string("cannot lock ") + name, lockErr);
      }
      close(fd);
      return false;
    }
    // The run that held it before may have removed the name in between:
    // a lock on a file that no longer has the name excludes nobody.
    struct stat named {};
    if (fstat(fd, &opened) == 0 && fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_ino == opened.st_ino && named.st_dev == opened.st_dev) {
      *lockFd = fd;
      return true;
    }
    close(fd);
  }
  *err = std::string("cannot lock ") + name + ": it keeps being replaced";
  return false;
}

bool TryLock(int fd, LockHolder* holder, std::string* err) {
  *holder = LockHolder();
  err->clear();
  int rc;
  while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc == 0) return true;
  const int lockErr = errno;
  struct stat st {};
  if (lockErr == EWOULDBLOCK && fstat(fd, &st) == 0) {
    DescribeHolder(st.st_dev, st.st_ino, holder);
  } else {
    *err = SystemError("cannot lock", lockErr);
  }
  return false;
}

bool ReleaseLockFile(int dirFd, const char* name, int lockFd, std::string* err) {
  bool ok = true;
  struct stat opened {};
  struct stat named {};
  if (fstat(lockFd, &opened) == 0 && fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_ino == opened.st_ino && named.st_dev == opened.st_dev &&
      unlinkat(dirFd, name, 0) != 0) {
    *err = SystemError(std::string("cannot remove the lock file ") + name, errno);
    ok = false;
  }
  close(lockFd);
  return ok;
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

}  // namespace servinst
