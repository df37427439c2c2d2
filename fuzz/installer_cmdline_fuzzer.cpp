// Fuzzes the installer's option parsing: the input is an argument vector, one
// argument per line, the program's name first. Exits are intercepted. The
// parsing runs inside a scratch "cvsetup" directory whose parent holds a few
// installer config files, so "-cfg NAME" reads them; nothing outside the
// scratch directory is ever read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "servinstlib/servinstlib.h"

namespace {

using fuzzutil::Check;
using fuzzutil::Fail;

/// The directory where the user "started the installer", canonical.
std::string g_startDir;
/// Descriptors of the working directory while parsing, and of the one to go back to.
int g_parseDirFd = -1;
int g_homeDirFd = -1;

const char* const kVersionWords[] = {"--version", "-v"};
const char* const kHelpWords[] = {"--help", "-h", "/?"};
const char* const kSilentWords[] = {"--silent", "-s", "/s"};
const char* const kDestWords[] = {"--destination", "--dest", "-dest", "-d"};

template <size_t N>
bool IsOneOf(const std::string& arg, const char* const (&words)[N]) {
  for (const char* w : words) {
    if (arg == w) return true;
  }
  return false;
}

void MakeStartDir() {
  const std::string made = fuzzutil::ScratchDir() + "/start";
  if (mkdir(made.c_str(), 0700) != 0) Fail("cannot create the start directory");
  char* real = realpath(made.c_str(), nullptr);
  if (real == nullptr) Fail("cannot resolve the start directory");
  g_startDir = real;
  std::free(real);

  const std::string parseDir = g_startDir + "/cvsetup";
  if (mkdir(parseDir.c_str(), 0700) != 0) Fail("cannot create the parse directory");
  fuzzutil::WriteFile(g_startDir + "/setup.ini",
                      "DefInstallPath=/opt/vireo\n"
                      "AdminUserID = admin\n"
                      "AdminPassword==secret word  \r\n"
                      "adminport 8080\n"
                      "BackupOldFiles=yes\n"
                      "\tMMSPort=1\n"
                      "# SilentInstall=1\n");
  fuzzutil::WriteFile(g_startDir + "/silent.cfg", "SilentInstall=1\n");
  fuzzutil::WriteFile(g_startDir + "/loud.cfg", "SilentInstall=0\nNonInteractiveInstall=2\n");
  fuzzutil::WriteFile(g_startDir + "/empty.cfg", "");
  fuzzutil::WriteFile(g_startDir + "/long.cfg", "LoggingStyle=" + std::string(3000, 'x') + "\n");
  // A directory opens but can't be read: the unreadable-file exit.
  if (mkdir((g_startDir + "/dir.cfg").c_str(), 0700) != 0) Fail("cannot create dir.cfg");

  g_parseDirFd = open(parseDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  g_homeDirFd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_parseDirFd < 0 || g_homeDirFd < 0) Fail("cannot open the working directories");
}

/// Parses `args` and checks what the parsing did against the options given.
void ParseAndCheck(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());

  fuzzutil::FuzzInstaller inst(g_startDir);
  inst.DefInstallPath = "/default/dir";
  inst.InstallerConfigPath.Reset();

  // What the options alone lead to, ahead of the parse.
  int firstPassExit = 0;  // 0 none, 1 version, 2 help
  bool silentWord = false, configOption = false;
  for (int i = 0; i < argc; ++i) {
    if (firstPassExit == 0 && IsOneOf(args[i], kVersionWords)) firstPassExit = 1;
    if (firstPassExit == 0 && IsOneOf(args[i], kHelpWords)) firstPassExit = 2;
    if (IsOneOf(args[i], kSilentWords)) silentWord = true;
    if (i > 0 && args[i] == "-cfg") configOption = true;
  }

  bool exited = false;
  int status = 0;
  if (fchdir(g_parseDirFd) != 0) Fail("cannot enter the parse directory");
  try {
    inst.ParseCmdLine(argc, argv.data());
  } catch (const fuzzutil::ExitCalled& e) {
    exited = true;
    status = e.status;
  }
  if (fchdir(g_homeDirFd) != 0) Fail("cannot leave the parse directory");

  Check(inst.CmdLineErrors.size() == static_cast<size_t>(inst.CmdLineErrorCount),
        "a counted mistake is not named, or a named one not counted");
  if (silentWord && firstPassExit == 0) {
    // A silent run shows nothing through the console, also when a config
    // file sets SilentInstall back to 0; its mistakes go to standard error.
    Check(inst.quiet->messages == 0, "a silent run showed a message", inst.quiet->last);
  }
  Check(inst.commands == 0, "option parsing ran a shell command");
  if (firstPassExit != 0) {
    Check(exited && status == 0, "--version or --help did not end the run with status 0");
    Check(inst.configPaths.empty(), "a config file was read before --version or --help acted");
    if (firstPassExit == 1) {
      Check(inst.quiet->last == ServerInstaller::VersionBanner() && inst.quiet->usages == 0,
            "--version did not show the banner alone", inst.quiet->last);
    } else {
      Check(inst.quiet->usages == 1, "--help did not show the usage once");
    }
    return;
  }
  if (exited) {
    Check(status == -1, "an unexpected exit status");
    Check(configOption, "the run ended with -1 without a -cfg option");
  }
  if (silentWord) {
    Check(inst.NonInteractiveInstall != 0, "a silent option left the install interactive");
    if (!configOption) Check(inst.SilentInstall == 1, "a silent option did not silence");
  }

  for (const std::string& p : inst.configPaths) {
    Check(p[0] == '/' || p.rfind("../", 0) == 0, "a relative config path not taken from ..", p);
  }
  if (inst.InstallerConfigPath.IsSet()) {
    bool given = false;
    for (int i = 2; i < argc && !given; ++i) {
      given = args[i - 1] == "-cfg" && args[i] == inst.InstallerConfigPath.get();
    }
    Check(given, "InstallerConfigPath is not a value given to -cfg",
          inst.InstallerConfigPath.get());
    Check(args.size() > 1 && inst.InstallerConfigPath.get()[0] != '-',
          "an option was taken as the value of -cfg");
  }
  if (!configOption && std::strcmp(inst.DefInstallPath.get(), "/default/dir") != 0) {
    bool given = false;
    for (int i = 2; i < argc && !given; ++i) {
      given = IsOneOf(args[i - 1], kDestWords) && args[i] == inst.DefInstallPath.get();
    }
    Check(given, "DefInstallPath is not a value given to a destination option",
          inst.DefInstallPath.get());
    Check(inst.DefInstallPath.get()[0] != '-', "an option was taken as the install directory");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
  MakeStartDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ParseAndCheck(fuzzutil::SplitArgs(data, size, 64));
  return 0;
}
