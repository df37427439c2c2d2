// Fuzzes the stub's option parsing: the input is an argument vector, one
// argument per line, the program's name first. Bail throws instead of ending
// the process; the version banner and the usage are printed for real (the
// usage into a scratch file).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "stage1/stage1.h"

namespace {

using fuzzutil::Check;

struct BailCalled {
  int status;
  std::string message;
};

class FuzzStage1 : public Stage1 {
 public:
  [[noreturn]] void Bail(int status, const char* message) override {
    throw BailCalled{status, message != nullptr ? message : "(null)"};
  }
  void PrintVersion() override {
    ++versions;
    Stage1::PrintVersion();
  }
  void PrintUsage(const char* progName) override {
    ++usages;
    Check(progName != nullptr && std::strcmp(progName, "installer") == 0,
          "the usage names another program", progName != nullptr ? progName : "(null)");
    // The usage goes to a file rather than into the fuzzer's log, and is
    // checked there.
    std::fflush(stderr);
    const int saved = dup(2);
    const std::string path = fuzzutil::ScratchDir() + "/usage.txt";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Check(saved >= 0 && fd >= 0 && dup2(fd, 2) == 2, "cannot redirect standard error");
    close(fd);
    Stage1::PrintUsage(progName);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string usage;
    FILE* f = std::fopen(path.c_str(), "r");
    Check(f != nullptr, "cannot read the usage back");
    for (int c; (c = std::fgetc(f)) != EOF;) usage += static_cast<char>(c);
    std::fclose(f);
    Check(usage.rfind("\nUsage: installer [options]\n\nWhere options are:\n", 0) == 0,
          "the usage does not begin with its usage line", usage);
  }
  int versions = 0;
  int usages = 0;
};

template <size_t N>
bool IsOneOf(const std::string& arg, const char* const (&words)[N]) {
  for (const char* w : words) {
    if (arg == w) return true;
  }
  return false;
}

const char* const kVersionWords[] = {"--version", "-v"};
const char* const kHelpWords[] = {"--help", "-h", "-?", "/?"};
const char* const kSilentWords[] = {"--silent", "-s", "/s"};
const char* const kProgressWords[] = {"--progress-only", "-p"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = fuzzutil::SplitArgs(data, size, 64);
  // The vector is writable, as the real one is; the texts stay in `args`.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());

  int firstPassExit = 0;  // 0 none, 1 version, 2 help
  unsigned char flags = 0;
  for (const std::string& a : args) {
    if (firstPassExit == 0 && IsOneOf(a, kVersionWords)) firstPassExit = 1;
    if (firstPassExit == 0 && IsOneOf(a, kHelpWords)) firstPassExit = 2;
  }
  // The second pass: --unpack-dir takes the next word, unless it is empty or
  // an option, as its value, which is then no option of its own.
  const char* unpackDir = nullptr;
  bool unpackError = false;
  for (int i = 0; i < argc; ++i) {
    const std::string& a = args[i];
    if (IsOneOf(a, kSilentWords)) flags |= Stage1::kSilent | Stage1::kNonInteractive;
    if (IsOneOf(a, kProgressWords)) flags |= Stage1::kNonInteractive;
    if (i > 0 && a == "--unpack-dir") {
      if (i + 1 < argc && !args[i + 1].empty() && args[i + 1][0] != '-') {
        unpackDir = argv[++i];
      } else {
        unpackError = true;
      }
    }
  }

  FuzzStage1 stage;
  g_szProg = nullptr;
  bool bailed = false;
  BailCalled bail{0, ""};
  try {
    stage.ParseCmdLine(argc, argv.data());
  } catch (const BailCalled& b) {
    bailed = true;
    bail = b;
  }

  // The base name: the part of argv[0] behind its last separator.
  const char* prog = g_szProg;
  Check(prog != nullptr, "g_szProg was not set");
  if (argc == 0) {
    Check(*prog == '\0', "a base name without argv[0]", prog);
  } else {
    const char* a0 = argv[0];
    const size_t len = std::strlen(a0);
    Check(prog >= a0 && prog <= a0 + len, "g_szProg does not point into argv[0]");
    Check(std::strpbrk(prog, "/\\") == nullptr, "the base name holds a separator", prog);
    Check(prog == a0 || prog[-1] == '/' || prog[-1] == '\\',
          "the base name does not begin behind a separator", prog);
  }
  g_szProg = "";

  if (firstPassExit != 0) {
    Check(bailed && bail.status == -1 && bail.message.empty(),
          "--version or --help did not bail with -1 and an empty message");
    Check(stage.versions == 1, "the banner was not printed once");
    Check(stage.usages == (firstPassExit == 2 ? 1 : 0), "the usage was printed wrongly");
    Check(stage.flags == 0, "flags were set before --version or --help acted");
    return 0;
  }
  Check(!bailed, "the stub bailed without --version or --help", bail.message);
  Check(stage.versions == 0 && stage.usages == 0, "something was printed without being asked");
  Check(stage.flags == flags, "the flags do not match the options",
        std::to_string(stage.flags) + " instead of " + std::to_string(flags));
  Check(stage.unpackDir == unpackDir, "--unpack-dir took another value");
  Check((stage.optionError != nullptr) == unpackError, "--unpack-dir without a value went unseen");
  return 0;
}
