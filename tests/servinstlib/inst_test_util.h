// Helpers for the installer-object tests: temporary folders, files, the
// working directory, captured standard output and the driver program.
#ifndef SERVINST_TESTS_SERVINSTLIB_INST_TEST_UTIL_H
#define SERVINST_TESTS_SERVINSTLIB_INST_TEST_UTIL_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/pathutil.h"

namespace insttest {

/// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/servinstlib-test.XXXXXX";
    if (mkdtemp(&tmpl[0]) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    const std::string cmd = "rm -rf -- " + servinst::ShellQuote(path_.c_str());
    int rc = std::system(cmd.c_str());
    (void)rc;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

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

inline bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out.good();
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

/// mkdir -p.
inline bool MakeDirs(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      const std::string part = path.substr(0, pos);
      if (mkdir(part.c_str(), 0755) != 0 && !Exists(part)) return false;
    }
  }
  return true;
}

/// Every path under `root`, relative to it, directories marked with a
/// trailing "/". Names may hold any byte but NUL.
inline std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> out;
  const std::string cmd =
      "cd " + servinst::ShellQuote(root.c_str()) + " && find . -mindepth 1 -printf '%y %P\\0'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  pclose(p);
  size_t start = 0;
  for (size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
    const std::string entry = all.substr(start, end - start);
    out.insert(entry.substr(2) + (entry[0] == 'd' ? "/" : ""));
  }
  return out;
}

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
    return ReadFile(dir_ / "out");
  }

 private:
  void Stop() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  TempDir dir_;
  int saved_ = -1;
};

/// What a finished child process left behind.
struct RunResult {
  int status = -1;  ///< exit status, or 128 + signal number
  std::string out;
  std::string err;
};

/// Runs `program` with `args` (argv[0] is the program) in `dir`, with
/// standard input from /dev/null, capturing both output streams.
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::string& dir) {
  TempDir capture;
  const std::string outPath = capture / "out";
  const std::string errPath = capture / "err";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::fflush(nullptr);
  RunResult r;
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(120);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(program.c_str(), argv.data());
    _exit(121);
  }
  int raw = 0;
  if (pid > 0 && waitpid(pid, &raw, 0) == pid) {
    if (WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) r.status = 128 + WTERMSIG(raw);
  }
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  return r;
}

/// Replaces every "{tmp}" in `text` with `tmp`.
inline std::string Expand(std::string text, const std::string& tmp) {
  for (size_t pos; (pos = text.find("{tmp}")) != std::string::npos;) text.replace(pos, 5, tmp);
  return text;
}

}  // namespace insttest

#endif  // SERVINST_TESTS_SERVINSTLIB_INST_TEST_UTIL_H
