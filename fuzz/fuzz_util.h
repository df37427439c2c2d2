// Helpers shared by the fuzz targets: a scratch directory, input files, a
// console that formats but prints nothing, and an installer whose exits and
// shell commands are intercepted.
#ifndef SERVINST_FUZZ_FUZZ_UTIL_H
#define SERVINST_FUZZ_FUZZ_UTIL_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "servinstlib/consoleui.h"
#include "servinstlib/servinstlib.h"

namespace fuzzutil {

/// Ends the run with a report when a property of the code under test fails;
/// libFuzzer records the input that led here as a crash.
[[noreturn]] inline void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "\nfuzz property violated: %s\n%s%s", what, detail.c_str(),
               detail.empty() ? "" : "\n");
  std::fflush(stderr);
  std::abort();
}

inline void Check(bool ok, const char* what, const std::string& detail = "") {
  if (!ok) Fail(what, detail);
}

/// A private directory for this process, removed when it ends. Created on
/// first use; never moves.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/servinst-fuzz.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) Fail("cannot create a scratch directory");
    std::string made(buf.data());
    // Only the process that made it removes it: libFuzzer's fork and job
    // modes run workers that must not pull it from under each other.
    static const pid_t owner = getpid();
    static std::string toRemove;
    toRemove = made;
    std::atexit([] {
      if (getpid() != owner) return;
      std::error_code ec;
      std::filesystem::remove_all(toRemove, ec);
    });
    return made;
  }();
  return dir;
}

/// Writes `size` bytes to `path`, replacing what was there.
inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Fail("cannot create an input file", path);
  if (size > 0 && std::fwrite(data, 1, size, f) != size) Fail("cannot write an input file", path);
  if (std::fclose(f) != 0) Fail("cannot close an input file", path);
}

inline void WriteFile(const std::string& path, const std::string& text) {
  WriteFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

/// The input taken apart at line feeds, one argument per line, at most
/// `maxArgs` of them. Empty input gives no arguments at all.
inline std::vector<std::string> SplitArgs(const uint8_t* data, size_t size, size_t maxArgs) {
  std::vector<std::string> args;
  if (size == 0) return args;
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  while (args.size() < maxArgs) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl == nullptr) {
      args.emplace_back(p, end);
      break;
    }
    args.emplace_back(p, nl);
    p = nl + 1;
  }
  // Arguments are C strings: an embedded NUL ends one, as it would in argv.
  for (std::string& a : args) a.resize(std::strlen(a.c_str()));
  return args;
}

/// A console that formats every message (so its arguments are read as the
/// format says) and prints nothing. It starts no dots child and runs no pager.
class QuietConsole : public ConsoleUI {
 public:
  /// `silent`: the installer's SilentInstall; any message while it is set,
  /// other than the version banner, is a fault.
  explicit QuietConsole(const int* silent) : silent_(silent) {}

  int ShowMessage(const char* format, ...) override {
    va_list ap;
    va_start(ap, format);
    const int n = Format(format, ap);
    va_end(ap);
    return n;
  }
  int ShowErrorMessage(const char* format, ...) override {
    va_list ap;
    va_start(ap, format);
    const int n = Format(format, ap);
    va_end(ap);
    return n;
  }
  void FlushOutput() override {}
  void PrintUsage(const char* progPath, const char* unknownOption) override {
    ++usages;
    Check(progPath != nullptr, "PrintUsage without a program name");
    (void)unknownOption;
  }
  void StartPrintingDots() override {}
  void StopPrintingDots() override {}

  /// Messages shown, and the last one as formatted.
  int messages = 0;
  int usages = 0;
  std::string last;

 private:
  int Format(const char* format, va_list ap) {
    Check(format != nullptr, "message without a format");
    char buf[8192];
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    Check(n >= 0, "message format failed", format);
    last = buf;
    ++messages;
    if (silent_ != nullptr && *silent_ != 0 && last != ServerInstaller::VersionBanner()) {
      Fail("a message was shown while SilentInstall is set", last);
    }
    return n;
  }

  const int* silent_;
};

/// Thrown in place of ending the process.
struct ExitCalled {
  int status;
};

/// An installer that prints nothing, runs no shell command, throws
/// ExitCalled where it would end the process, and reads installer config
/// files only below `readableRoot` (when given), so that no input can make
/// it read a device or a file of the machine.
class FuzzInstaller : public ServerInstaller {
 public:
  explicit FuzzInstaller(std::string readableRoot = "") : readableRoot_(std::move(readableRoot)) {
    delete Console;
    quiet = new QuietConsole(&SilentInstall);
    Console = quiet;
  }

  [[noreturn]] void CleanUpAndExit(int status, ConsoleUI* console) override {
    Check(console == Console, "CleanUpAndExit without the installer's console");
    throw ExitCalled{status};
  }

  int System(const char* command) override {
    Check(command != nullptr, "System without a command");
    ++commands;
    return 0;
  }

  int ReadInstallerDefaults(const char* path) override {
    Check(path != nullptr, "ReadInstallerDefaults without a path");
    configPaths.emplace_back(path);
    if (!readableRoot_.empty()) {
      char* real = realpath(path, nullptr);
      const bool inside = real != nullptr &&
                          std::strncmp(real, readableRoot_.c_str(), readableRoot_.size()) == 0 &&
                          real[readableRoot_.size()] == '/';
      std::free(real);
      if (!inside) {
        errno = ENOENT;
        return -1;
      }
    }
    return ServerInstaller::ReadInstallerDefaults(path);
  }

  QuietConsole* quiet;  ///< the console, owned through Console
  int commands = 0;
  std::vector<std::string> configPaths;

 private:
  std::string readableRoot_;
};

}  // namespace fuzzutil

#endif  // SERVINST_FUZZ_FUZZ_UTIL_H
