// Helpers for the installer-object tests: the working directory, captured
// standard output and "{tmp}" in expected texts.
#ifndef SERVINST_TESTS_SERVINSTLIB_INST_TEST_UTIL_H
#define SERVINST_TESTS_SERVINSTLIB_INST_TEST_UTIL_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/pathutil.h"
#include "testutil.h"

namespace insttest {

/// Restores the working directory when it goes out of scope.
class CwdGuard {
 public:
  CwdGuard() { servinst::CurrentDir(&saved_); }
  ~CwdGuard() {
    int rc = chdir(saved_.c_str());
    (void)rc;
  }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  std::string saved_;
};

/// Sends standard output to a file while it lives; Text() ends the capture
/// and gives what was written.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int fd = open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutCapture() { Stop(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string Text() {
    Stop();
    return testutil::ReadFile(dir_ / "out");
  }

 private:
  void Stop() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  testutil::TempDir dir_;
  int saved_ = -1;
};

/// Replaces every "{tmp}" in `text` with `tmp`.
inline std::string Expand(std::string text, const std::string& tmp) {
  for (size_t pos; (pos = text.find("{tmp}")) != std::string::npos;) text.replace(pos, 5, tmp);
  return text;
}

}  // namespace insttest

#endif  // SERVINST_TESTS_SERVINSTLIB_INST_TEST_UTIL_H
