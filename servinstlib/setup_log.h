// The record of one install that `--log FILE` asks for.
#ifndef SERVINST_SERVINSTLIB_SETUP_LOG_H
#define SERVINST_SERVINSTLIB_SETUP_LOG_H

#include <cstdio>
#include <string>

/// Appends one line per event to a file; does nothing while no file is open.
/// Callers never hand it a password.
class SetupLog {
 public:
  SetupLog() = default;
  ~SetupLog();
  SetupLog(const SetupLog&) = delete;
  SetupLog& operator=(const SetupLog&) = delete;

  /// Creates `path` afresh (never through a link); false and `err` when it can't.
  bool Open(const std::string& path, std::string* err);
  /// Writes `line` with the time in front and a newline after, and flushes it.
  void Line(const std::string& line);

 private:
  FILE* file_ = nullptr;
};

#endif  // SERVINST_SERVINSTLIB_SETUP_LOG_H
