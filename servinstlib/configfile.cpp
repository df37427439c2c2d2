#include "servinstlib/configfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace servinst {

namespace {

/// Closes a stream when it goes out of scope, keeping errno as it was.
struct StreamCloser {
  FILE* file;
  ~StreamCloser() {
    const int err = errno;
    std::fclose(file);
    errno = err;
  }
};

}  // namespace

bool ReadConfigLines(const char* path, std::vector<std::string>* lines, std::string* why) {
  why->clear();
  lines->clear();
  if (path == nullptr) {
    errno = EFAULT;
    return false;
  }
  // Not blocking: opening a FIFO must not wait for a writer before it is refused.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool isDir = S_ISDIR(st.st_mode);
    close(fd);
    if (isDir) {
      errno = EISDIR;
    } else {
      *why = std::string(path) + " is not a regular file";
      errno = EINVAL;
    }
    return false;
  }
  FILE* file = fdopen(fd, "r");
  if (file == nullptr) {
    const int err = errno;
    close(fd);
    errno = err;
    return false;
  }
  StreamCloser closer{file};

  std::string line;
  bool atStart = true;
  for (;;) {
    line.clear();
    int c;
    // One character past the limit is kept, so a CR before the LF still fits.
    while ((c = getc_unlocked(file)) != EOF && c != '\n') {
      if (line.size() > kMaxConfigLineChars) break;
      line += static_cast<char>(c);
      // A byte-order mark at the very start is no part of the first key.
      if (atStart && line.size() == 3) {
        if (line == "\xEF\xBB\xBF") line.clear();
        atStart = false;
      }
    }
    atStart = false;
    if (c == '\n' && !line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxConfigLineChars) {
      *why = "line " + std::to_string(lines->size() + 1) + " of " + path + " is longer than " +
             std::to_string(kMaxConfigLineChars) + " characters";
      errno = EMSGSIZE;
      return false;
    }
    if (c == EOF) {
      if (std::ferror(file)) return false;  // errno from the failed read
      if (!line.empty()) lines->push_back(line);
      return true;
    }
    lines->push_back(line);
  }
}

}  // namespace servinst
