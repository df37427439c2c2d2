/*
 * Provides helpers for formatting text, quoting shell words, taking base names, reading the
 * working directory, creating files exclusively, and reading or writing a descriptor completely.
 * CreateFreshFile builds on CreateFresh and cleans up after itself when either step fails.
 * DirSwitch remembers the working directory before entering another one and changes back once,
 * either through Return or in its destructor.
 */
#include "base/pathutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace servinst {

std::string FormatText(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // The measuring pass uses a copy because vsnprintf uses up the list it is given.
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // The size is increased by one so the terminating NUL lands in the string's own terminator slot.
  if (length > 0) std::vsnprintf(&text[0], text.size() + 1, format, args);
  return text;
}

std::string ShellQuote(const char* s) {
  std::string out = "'";
  // A null s gives the empty word ''.
  for (const char* p = s; p != nullptr && *p != '\0'; ++p) {
    if (*p == '\'') {
      out += "'\\''";
    } else {
      out += *p;
    }
  }
  out += '\'';
  return out;
}

const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

bool CurrentDir(std::string* dir) {
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) {
      dir->assign(buf.data());
      return true;
    }
    // The buffer doubles from 4096 bytes; once it has grown past 1 MiB, the next failure ends the
    // loop.
    if (errno != ERANGE || buf.size() > (1u << 20)) return false;
    buf.resize(buf.size() * 2);
  }
}

int CreateFresh(const char* path, mode_t mode) {
  // The name is removed first so that the O_EXCL creation can succeed; for a link, only the link
  // is removed.
  if (unlink(path) != 0 && errno != ENOENT) return -1;
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  // A mask can't take the owner's own bits away (0600 stays 0600 under 0277);
  // group and others get no more than the mask let through at creation.
  struct stat st {};
  if (fstat(fd, &st) != 0 || ((st.st_mode & 0700) != (mode & 0700) &&
                              fchmod(fd, (st.st_mode & 07077) | (mode & 0700)) != 0)) {
    const int err = errno;
    close(fd);
    unlink(path);
    errno = err;
    return -1;
  }
  return fd;
}

FILE* CreateFreshFile(const char* path, mode_t mode) {
  int fd = CreateFresh(path, mode);
  if (fd < 0) return nullptr;
  // If fdopen fails, the descriptor is closed and the new file removed, with errno restored for
  // the caller.
  FILE* file = fdopen(fd, "w");
  if (file == nullptr) {
    int err = errno;
    close(fd);
    unlink(path);
    errno = err;
  }
  return file;
}

bool ReadAll(int fd, std::string* out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that accepts nothing is reported as EIO so that errno is always set.
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

DirSwitch::DirSwitch(const char* dir) {
  if (dir == nullptr) {
    errno = EFAULT;
    return;
  }
  // If getcwd fails, chdir is never tried and entered_ stays false.
  if (!CurrentDir(&saved_)) return;
  entered_ = chdir(dir) == 0;
}

DirSwitch::~DirSwitch() {
  if (entered_) Return();
}

int DirSwitch::Return() {
  if (!entered_) return 0;
  // entered_ is cleared before chdir, so the destructor does not retry even when going back fails.
  entered_ = false;
  return chdir(saved_.c_str());
}

}  // namespace servinst
