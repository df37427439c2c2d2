// The record of one install that `--log FILE` asks for.
#ifndef SERVINST_SERVINSTLIB_SETUP_LOG_H
#define SERVINST_SERVINSTLIB_SETUP_LOG_H

#include <cstdio>
#include <string>
#include <vector>

/// Appends one line per event to a file. Lines written while no file is open
/// are kept and written when one is opened, so a run can decide late (once
/// it holds its install directory) whether the file is its own. Callers
/// never hand it a password.
class SetupLog {
 public:
  SetupLog() = default;
  ~SetupLog();
  SetupLog(const SetupLog&) = delete;
  SetupLog& operator=(const SetupLog&) = delete;

  /// Creates `path` afresh (never through a link) and writes the lines kept
  /// so far; false and `err` when it can't.
  bool Open(const std::string& path, std::string* err);
  /// Opens `path` for appending, creating it when absent (never through a
  /// link, never emptying it), and writes the lines kept so far; false and
  /// `err` when it can't. Does nothing once Off was called.
  bool Append(const std::string& path, std::string* err);
  /// True once a file is open.
  bool IsOpen() const { return file_ != nullptr; }
  /// Writes `line` with the time in front and a newline after, and flushes
  /// it; keeps it while no file is open.
  void Line(const std::string& line);
  /// From now on writes "***" wherever `secret` stands in a line (a password
  /// that reached the command line, even as a mistyped option). Empty texts
  /// are passed over.
  void Hide(const std::string& secret);
  /// Forgets the lines kept so far and keeps none from now on: no file will
  /// be written.
  void Off() {
    off_ = true;
    pending_.clear();
  }

 private:
  void Adopt(FILE* file);

  FILE* file_ = nullptr;
  std::vector<std::string> pending_;  ///< stamped lines waiting for a file
  std::vector<std::string> secrets_;  ///< texts never written
  bool off_ = false;
};

#endif  // SERVINST_SERVINSTLIB_SETUP_LOG_H
