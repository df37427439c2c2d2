// Helpers of the end-to-end tests: free ports, installer config files, a
// run of the real image that can be caught stopped at a named step, and the
// image on a pseudo-terminal.
#ifndef SERVINST_TESTS_E2E_E2E_UTIL_H
#define SERVINST_TESTS_E2E_E2E_UTIL_H

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace e2e {

/// The image of the sample distribution.
inline const std::string& Image() {
  static const std::string image = std::string(SERVINST_BINARY_DIR) + "/vireo-install.bin";
  return image;
}

/// A listening TCP socket on a free port of 127.0.0.1 (or 0.0.0.0), closed on destruction.
class Listener {
 public:
  explicit Listener(bool anyAddress = false) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        listen(fd_, 1) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

/// A port that was free a moment ago.
inline int FreePort() { return Listener().port(); }

/// Installer config lines giving all six ports free ones, then `extra`.
inline std::string ConfigWithPorts(const std::string& extra) {
  return "AdminPort=" + std::to_string(FreePort()) + "\nHTTPPort=" + std::to_string(FreePort()) +
         "\nRTSPPort=" + std::to_string(FreePort()) + "\nMMSPort=" + std::to_string(FreePort()) +
         "\nLMAPort=" + std::to_string(FreePort()) + "\nMonitorPort=" + std::to_string(FreePort()) +
         "\n" + extra;
}

/// The pids of the living children of `parent`, read from /proc.
inline std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (struct dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // pid (comm) state ppid ...: the name may hold blanks, so read after its ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    const char state = stat[close + 2];
    const pid_t ppid = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
    if (ppid == parent && state != 'Z') children.push_back(pid);
  }
  closedir(proc);
  return children;
}

/// A child of `parent` that is stopped, waiting up to `seconds`; 0 when none.
inline pid_t WaitForStoppedChild(pid_t parent, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    for (pid_t child : ChildrenOf(parent)) {
      const std::string stat = testutil::ReadFile("/proc/" + std::to_string(child) + "/stat");
      const size_t close = stat.rfind(')');
      if (close != std::string::npos && stat[close + 2] == 'T') return child;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

/// True when `pid` is gone or a zombie, waiting up to `seconds`.
inline bool GoneWithin(pid_t pid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const std::string stat = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

/// The image (the sample's, or `image`) run as a child of the test in `dir`,
/// with input from /dev/null and output into files. With `pauseAt`, the
/// installer stops itself at that step (it is the same process: the image
/// hands over with exec).
class ImageRun {
 public:
  ImageRun(const std::string& dir, const std::vector<std::string>& args,
           const std::string& pauseAt = "", const std::string& image = Image())
      : out_(capture_ / "out") {
    pid_ = testutil::ForkCaptured(out_, out_, [&]() {
      if (chdir(dir.c_str()) != 0) return 120;
      if (pauseAt.empty()) {
        unsetenv("VIREO_SETUP_PAUSE_AT");
      } else {
        setenv("VIREO_SETUP_PAUSE_AT", pauseAt.c_str(), 1);
      }
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(image.c_str()));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(image.c_str(), argv.data());
      return 122;
    });
  }
  ~ImageRun() {
    if (pid_ > 0 && !finished_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ImageRun(const ImageRun&) = delete;
  ImageRun& operator=(const ImageRun&) = delete;

  pid_t pid() const { return pid_; }

  /// Waits until the installer has stopped itself; false when it ended instead.
  bool WaitStopped() {
    int raw = 0;
    if (waitpid(pid_, &raw, WUNTRACED) != pid_) return false;
    if (WIFSTOPPED(raw)) return true;
    finished_ = true;
    status_ = testutil::ExitStatus(raw);
    return false;
  }
  /// Sends `sig` (when not 0) and lets a stopped installer go on.
  void Continue(int sig = 0) {
    if (sig != 0) kill(pid_, sig);
    kill(pid_, SIGCONT);
  }
  /// Waits for the end; the exit status, or 128 + signal number.
  int Finish() {
    if (finished_) return status_;
    int raw = 0;
    while (waitpid(pid_, &raw, 0) == pid_ && WIFSTOPPED(raw)) {
    }
    finished_ = true;
    status_ = testutil::ExitStatus(raw);
    return status_;
  }
  /// Everything printed so far, both streams.
  std::string Output() const { return testutil::ReadFile(out_); }

 private:
  testutil::TempDir capture_;
  std::string out_;
  pid_t pid_ = -1;
  bool finished_ = false;
  int status_ = -1;
};

/// The image (or `program`) on a pseudo-terminal of its own, answered like a
/// person at the keyboard.
class Terminal {
 public:
  Terminal(const std::string& dir, const std::string& program,
           const std::vector<std::string>& args = {}) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(120);
      setenv("PAGER", "cat", 1);
      unsetenv("VIREO_SETUP_PAUSE_AT");
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(121);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  /// Reads until `text` has appeared after what earlier waits consumed.
  bool WaitFor(const std::string& text, int seconds = 20) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      size_t at = seen_.find(text, consumed_);
      if (at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || !ReadSome(static_cast<int>(left))) return false;
    }
  }
  /// Types `line` and the Enter key.
  void Type(const std::string& line) { Keys(line + "\r"); }
  /// Types `keys` as they are, e.g. "\x03" for Ctrl-C.
  void Keys(const std::string& keys) {
    ssize_t n = write(master_, keys.data(), keys.size());
    (void)n;
  }
  /// Whether the terminal echoes what is typed, as its settings are now.
  bool Echoes() const {
    struct termios t {};
    return tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  /// Waits for the installer to end; its exit status, 128 + the signal
  /// number when a signal ended it, or -1.
  int Finish() {
    while (ReadSome(20000)) {
    }
    status_ = testutil::Wait(pid_);
    return status_;
  }
  /// Everything the terminal showed so far.
  const std::string& transcript() const { return seen_; }
  /// What the terminal showed after the last text WaitFor found.
  std::string rest() const { return seen_.substr(consumed_); }
  bool started() const { return pid_ > 0 && master_ >= 0; }
  pid_t pid() const { return pid_; }

 private:
  bool ReadSome(int timeoutMs) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof(buf));
    if (n <= 0) return false;
    seen_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -1;
  std::string seen_;
  size_t consumed_ = 0;
};

}  // namespace e2e

#endif  // SERVINST_TESTS_E2E_E2E_UTIL_H
