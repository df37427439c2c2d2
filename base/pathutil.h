// Small helpers for paths and shell command texts, used across the library.
#ifndef SERVINST_BASE_PATHUTIL_H
#define SERVINST_BASE_PATHUTIL_H

#include <signal.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace servinst {

/// The text that `format` and `args` give, as vsnprintf writes it; `args`
/// is used up as by any v-function.
std::string FormatText(const char* format, va_list args);

/// `s` as one shell word: in single quotes, each ' written as '\''.
std::string ShellQuote(const char* s);

/// The text behind the last slash or backslash of `path` (a pointer into it);
/// `path` itself when it has neither.
const char* BaseName(const char* path);

/// The current working directory, whatever its length. False (errno set) when
/// it can't be read.
bool CurrentDir(std::string* dir);

/// Removes whatever is at `path` (a link itself, never its target) and
/// creates a new, empty file there exclusively, without following links. The
/// owner's bits are exactly those of `mode`; group and others get `mode` less
/// the umask. Returns the descriptor (close-on-exec), or -1 with errno set.
int CreateFresh(const char* path, mode_t mode);

/// CreateFresh as a stream for writing; null with errno set.
FILE* CreateFreshFile(const char* path, mode_t mode);

/// Writes all `len` bytes of `data` to `fd`; false with errno set when the
/// system refuses part of them.
bool WriteAll(int fd, const char* data, size_t len);

/// Appends what `fd` holds from its offset to its end to `out`; false with
/// errno set when a read fails (what was read stays in `out`).
bool ReadAll(int fd, std::string* out);

/// Blocks the given signals for its lifetime, so that a handler never sees
/// state half changed; the earlier mask comes back on destruction.
class SignalsBlocked {
 public:
  template <size_t N>
  explicit SignalsBlocked(const int (&signals)[N]) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

/// Remembers the working directory, enters another and goes back on request.
/// Used by every step that works inside the install directory.
class DirSwitch {
 public:
  /// Records the current directory and changes to `dir`. On failure ok() is
  /// false, errno tells why and the working directory is unchanged.
  explicit DirSwitch(const char* dir);
  /// Goes back when Return was not called.
  ~DirSwitch();
  DirSwitch(const DirSwitch&) = delete;
  DirSwitch& operator=(const DirSwitch&) = delete;

  bool ok() const { return entered_; }
  /// Changes back to the recorded directory: 0, or -1 when that fails.
  int Return();

 private:
  std::string saved_;
  bool entered_ = false;
};

}  // namespace servinst

#endif  // SERVINST_BASE_PATHUTIL_H
