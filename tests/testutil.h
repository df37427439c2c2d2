// Helpers shared by the test programs: temporary folders, files and real
// child processes with their output captured.
#ifndef SERVINST_TESTS_TESTUTIL_H
#define SERVINST_TESTS_TESTUTIL_H

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace testutil {

/// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/servinst-test.XXXXXX";
    char* made = mkdtemp(tmpl.data());
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::string cmd = "chmod -R u+rwx " + Quote(path_) + " 2>/dev/null; rm -rf " + Quote(path_);
      int rc = std::system(cmd.c_str());
      (void)rc;
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  /// `s` in single quotes for /bin/sh.
  static std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

 private:
  std::string path_;
};

inline std::string Quote(const std::string& s) { return TempDir::Quote(s); }

inline bool WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out.good() && chmod(path.c_str(), mode) == 0;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

/// What a finished command left behind.
struct RunResult {
  int status = -1;  ///< exit status, or 128 + signal number
  std::string out;
  std::string err;
};

/// Runs `command` with /bin/sh in `dir` (standard input from /dev/null unless
/// the command redirects it), capturing both output streams.
inline RunResult RunCommand(const std::string& command, const std::string& dir = ".") {
  TempDir capture;
  std::string full = "cd " + Quote(dir) + " && { " + command + "\n} </dev/null >" +
                     Quote(capture / "out") + " 2>" + Quote(capture / "err");
  RunResult r;
  int raw = std::system(full.c_str());
  if (raw != -1 && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
  if (raw != -1 && WIFSIGNALED(raw)) r.status = 128 + WTERMSIG(raw);
  r.out = ReadFile(capture / "out");
  r.err = ReadFile(capture / "err");
  return r;
}

/// Every entry under `root` (itself included) as sorted lines of type and
/// mode, path, and for a file the MD5 of its bytes, for a link its target.
/// Two equal states mean equal trees, times aside; empty when `root` is absent.
inline std::string TreeState(const std::string& root) {
  if (!Exists(root)) return "";
  return RunCommand(
             "find . -printf '%M %p %l\\n' | LC_ALL=C sort && "
             "find . -type f -exec md5sum {} + | LC_ALL=C sort -k2",
             root)
      .out;
}

/// Number of times `needle` occurs in `hay`.
inline size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos;
       pos = hay.find(needle, pos + needle.size()))
    ++n;
  return n;
}

}  // namespace testutil

#endif  // SERVINST_TESTS_TESTUTIL_H
