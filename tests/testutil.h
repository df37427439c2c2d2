// Helpers shared by the test programs: the one temporary-folder type, files,
// the one way to run a child process (a command, a program, a function in a
// forked copy of the test) with its output captured, and the one way to
// compare trees. Test files say `using namespace testutil;`.
#ifndef SERVINST_TESTS_TESTUTIL_H
#define SERVINST_TESTS_TESTUTIL_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace testutil {

/// `s` in single quotes for /bin/sh.
inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

/// A fresh folder under $TMPDIR (or /tmp), removed with everything in it,
/// read-only parts included; path() is empty when it could not be made.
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

 private:
  std::string path_;
};

/// Writes `text` to `path` (replacing it) and gives it `mode`; false on failure.
inline bool WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out.good() && chmod(path.c_str(), mode) == 0;
}

/// The bytes of `path`; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// Whether `path` exists, a dangling link included.
inline bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

/// mkdir -p with mode 0755; false when a part cannot be made.
inline bool MakeDirs(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      const std::string part = path.substr(0, pos);
      if (mkdir(part.c_str(), 0755) != 0 && !Exists(part)) return false;
    }
  }
  return true;
}

/// Number of times `needle` occurs in `hay`.
inline size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos;
       pos = hay.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// ---- Child processes ------------------------------------------------------

/// What a finished child process left behind.
struct RunResult {
  int status = -1;  ///< exit status, or 128 + signal number
  std::string out;
  std::string err;
};

/// A wait status as one number: the exit status, or 128 + the signal number.
inline int ExitStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

/// Waits for the child `pid` to end: its ExitStatus, or -1 when it cannot be waited for.
inline int Wait(pid_t pid) {
  int raw = 0;
  if (waitpid(pid, &raw, 0) != pid) return -1;
  return ExitStatus(raw);
}

/// Runs `command` with /bin/sh in `dir` (standard input from /dev/null unless
/// the command redirects it), capturing both output streams.
inline RunResult RunCommand(const std::string& command, const std::string& dir = ".") {
  TempDir capture;
  std::string full = "cd " + Quote(dir) + " && { " + command + "\n} </dev/null >" +
                     Quote(capture / "out") + " 2>" + Quote(capture / "err");
  RunResult r;
  int raw = std::system(full.c_str());
  if (raw != -1) r.status = ExitStatus(raw);
  r.out = ReadFile(capture / "out");
  r.err = ReadFile(capture / "err");
  return r;
}

/// Forks a copy of the test with standard input from /dev/null and its
/// output streams into the files `out` and `err` (one file, in the order
/// written, when they are the same path), runs `body` in it and ends it with
/// what `body` returns (exit status 120 when the files cannot be opened).
/// Gives the child's pid, -1 when fork fails; the caller waits for it.
template <typename Body>
pid_t ForkCaptured(const std::string& out, const std::string& err, Body body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int in = open("/dev/null", O_RDONLY);
  const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int e = err == out ? dup(o) : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || o < 0 || e < 0) _exit(120);
  dup2(in, 0);
  dup2(o, 1);
  dup2(e, 2);
  close(in);
  close(o);
  close(e);
  const int code = body();
  std::fflush(nullptr);
  _exit(code);
}

/// Runs `program` with `args` (argv[0] is the program) in `dir`, with
/// standard input from /dev/null, capturing both output streams.
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::string& dir = ".") {
  TempDir capture;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  RunResult r;
  const pid_t pid = ForkCaptured(capture / "out", capture / "err", [&]() {
    if (chdir(dir.c_str()) != 0) return 120;
    execv(program.c_str(), argv.data());
    return 121;
  });
  if (pid > 0) r.status = Wait(pid);
  r.out = ReadFile(capture / "out");
  r.err = ReadFile(capture / "err");
  return r;
}

/// Runs `body` in a forked copy of the test (standard input from /dev/null),
/// the child's exit status being what `body` returns; what it printed on
/// either stream is captured. For what must happen in a process of its own:
/// a changed user, a resource limit, a death in the middle.
template <typename Body>
RunResult RunInChild(Body body) {
  TempDir capture;
  RunResult r;
  const pid_t pid = ForkCaptured(capture / "out", capture / "err", body);
  if (pid > 0) r.status = Wait(pid);
  r.out = ReadFile(capture / "out");
  r.err = ReadFile(capture / "err");
  return r;
}

/// Starts `command` with /bin/sh in the background, sharing the test's
/// streams; -1 when fork fails. With `newSession` it leads a session of its
/// own (at the least a process group of its own, already when this returns),
/// so EndGroup ends it and all it started. The caller waits for it (Wait or
/// EndGroup).
inline pid_t StartCommand(const std::string& command, bool newSession = false) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (newSession && setsid() < 0) setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid > 0 && newSession) setpgid(pid, pid);  // fails harmlessly once the child has its session
  return pid;
}

/// Whether a process of group `group` is alive (zombies left aside), as /proc shows it.
inline bool GroupAlive(pid_t group) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool alive = false;
  while (struct dirent* e = readdir(proc)) {
    if (std::atoi(e->d_name) <= 0) continue;
    const std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
    // pid (comm) state ppid pgrp ...: the name may hold blanks, so read after its ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
        pgrp == group && state != 'Z') {
      alive = true;
      break;
    }
  }
  closedir(proc);
  return alive;
}

/// Kills the whole process group led by `pid`, reaps its leader and waits
/// (up to ten seconds) until no member is left holding files or locks.
inline void EndGroup(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  for (int i = 0; i < 500 && GroupAlive(pid); ++i) {
    kill(-pid, SIGKILL);
    usleep(20 * 1000);
  }
}

// ---- Trees ----------------------------------------------------------------

/// What TreeState records of each entry beyond its type and mode, path,
/// link target and, for a file, the MD5 of its bytes.
enum class TreeDetail {
  kContent,    ///< nothing more: equal states mean equal trees, times aside
  kArchived,   ///< also size and modification time in whole seconds, as an archive
               ///< keeps them; `root` itself left out, so two copies compare equal
  kUntouched,  ///< also inode, modification and change times: equal states mean
               ///< that nothing was written, replaced or touched
};

/// Every entry under `root` (itself included unless kArchived) as sorted
/// lines, then the MD5 of every file; `detail` says what else is recorded.
/// Empty when `root` is absent.
inline std::string TreeState(const std::string& root, TreeDetail detail = TreeDetail::kContent) {
  if (!Exists(root)) return "";
  std::string entries;
  switch (detail) {
    case TreeDetail::kContent:
      entries = "find . -printf '%M %p %l\\n'";
      break;
    case TreeDetail::kArchived:
      entries = "find . -mindepth 1 -printf '%M %p %l %s %T@\\n' | sed 's/[.][0-9]*$//'";
      break;
    case TreeDetail::kUntouched:
      entries = "find . -printf '%M %p %l %i %T@ %C@\\n'";
      break;
  }
  return RunCommand(
             entries + " | LC_ALL=C sort && find . -type f -exec md5sum {} + | LC_ALL=C sort -k2",
             root)
      .out;
}

/// Every path under `root`, relative to it, directories marked with a
/// trailing "/": the names alone, for comparing with an expected list.
/// Names may hold any byte but NUL; empty when `root` is absent.
inline std::set<std::string> TreePaths(const std::string& root) {
  std::set<std::string> out;
  if (!Exists(root)) return out;
  const std::string all = RunCommand("find . -mindepth 1 -printf '%y %P\\0'", root).out;
  size_t start = 0;
  for (size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
    const std::string entry = all.substr(start, end - start);
    if (entry.size() > 2) out.insert(entry.substr(2) + (entry[0] == 'd' ? "/" : ""));
  }
  return out;
}

}  // namespace testutil

#endif  // SERVINST_TESTS_TESTUTIL_H
