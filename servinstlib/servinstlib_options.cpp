// Installer options and the installer config file of Name=Value lines.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/startdir.h"
#include "servinstlib/configfile.h"
#include "servinstlib/servinstlib.h"

namespace {

/// Longest path that "-cfg" builds from a relative file name.
constexpr size_t kMaxConfigPath = 1023;

/// The first-pass options, looked at in every argument.
const char* const kVersionOptions[] = {"--version", "-v", nullptr};
const char* const kHelpOptions[] = {"--help", "-h", "/?", nullptr};
const char* const kSilentOptions[] = {"--silent", "-s", "/s", nullptr};

/// The second-pass options.
enum class Option { kProgressOnly, kDestination, kConfigFile, kNoBackup, kDebug };

struct OptionRow {
  const char* spelling;
  Option option;
  bool takesValue;
};

const OptionRow kOptions[] = {
    {"--progress-only", Option::kProgressOnly, false},
    {"-p", Option::kProgressOnly, false},
    {"--destination", Option::kDestination, true},
    {"--dest", Option::kDestination, true},
    {"-dest", Option::kDestination, true},
    {"-d", Option::kDestination, true},
    {"-cfg", Option::kConfigFile, true},
    {"--no-backup", Option::kNoBackup, false},
    {"--nb", Option::kNoBackup, false},
    {"-nb", Option::kNoBackup, false},
    {"--debug", Option::kDebug, false},
};

bool IsOneOf(const char* arg, const char* const* spellings) {
  for (const char* const* s = spellings; *s != nullptr; ++s) {
    if (std::strcmp(arg, *s) == 0) return true;
  }
  return false;
}

const OptionRow* FindOption(const char* arg) {
  for (const OptionRow& row : kOptions) {
    if (std::strcmp(arg, row.spelling) == 0) return &row;
  }
  return nullptr;
}

/// Takes one line of the config file apart. `line` is changed: the value is
/// cut off behind its last non-blank character and `*value` points into it.
void SplitConfigLine(char* line, std::string* name, char** value) {
  char* p = line;
  while (*p == ' ') ++p;
  const char* nameStart = p;
  while (std::isalnum(static_cast<unsigned char>(*p))) ++p;
  name->assign(nameStart, static_cast<size_t>(p - nameStart));
  while (*p == ' ' || *p == '\t' || *p == '=') ++p;

  *value = p;
  char* end = p;
  while (*end != '\0' && *end != '\n' && *end != '\r') ++end;
  while (end > p && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
  *end = '\0';
}

/// A port value: the number when the value is wholly a number 1..65535, else
/// -1, which every port check refuses.
int ToPort(const char* text) {
  int port = -1;
  return ServerInstaller::ValidPort(text, port) ? port : -1;
}

/// strtol clamped to the range of an int.
int ToInt(const char* text) {
  const long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

void ServerInstaller::ParseCmdLine(int argc, const char* const* argv) {
  if (argv == nullptr) return;

  // First pass: version, help and silence act wherever they stand, also as
  // another option's value, so silence covers the options before it.
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr) continue;
    if (IsOneOf(arg, kVersionOptions)) {
      if (Console != nullptr) Console->ShowMessage("%s", VersionBanner());
      CleanUpAndExit(0, Console);
    }
    if (IsOneOf(arg, kHelpOptions)) {
      if (Console != nullptr) Console->PrintUsage("installer", nullptr);
      CleanUpAndExit(0, Console);
    }
    if (IsOneOf(arg, kSilentOptions)) {
      SilentInstall = 1;
      NonInteractiveInstall = 1;
    }
  }

  // A config file may set SilentInstall, so this is asked for every message.
  auto talk = [this]() { return SilentInstall == 0 && Console != nullptr; };

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr) continue;
    const OptionRow* row = FindOption(arg);
    if (row == nullptr) {
      // The first pass's spellings are not errors; only silence comes this far.
      if (!IsOneOf(arg, kSilentOptions)) ++CmdLineErrorCount;
      if (talk()) Console->ShowErrorMessage("ERROR: unknown command-line option: %s\n", arg);
      continue;
    }

    const char* value = nullptr;
    if (row->takesValue) {
      if (i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != '-') {
        value = argv[++i];
      } else {
        ++CmdLineErrorCount;
        if (talk()) Console->ShowErrorMessage("Option: %s must take a filename!\n", arg);
        continue;
      }
    }

    switch (row->option) {
      case Option::kProgressOnly:
        if (talk()) Console->ShowMessage("Option: non-interactive install\n");
        NonInteractiveInstall = 1;
        break;
      case Option::kDestination:
        if (talk()) Console->ShowMessage("Option: install to directory %s\n", value);
        DefInstallPath = value;
        break;
      case Option::kConfigFile: {
        if (talk()) Console->ShowMessage("Option: read installer configuration from %s\n", value);
        InstallerConfigPath = value;
        // The installer runs inside the extraction directory, so a relative
        // name is taken from the directory where the user started the image.
        int rc;
        const std::string path = servinst::FromStartDirectory(value);
        if (value[0] != '/' && path.size() > kMaxConfigPath) {
          errno = ENAMETOOLONG;
          rc = -1;
        } else {
          rc = ReadInstallerDefaults(path.c_str());
        }
        if (rc != 0) {
          const int err = errno;
          if (talk()) {
            Console->ShowErrorMessage("ERROR: Unable to read installer config file %s (%s)\n",
                                      value, std::strerror(err));
          } else {
            // A silent run shows nothing on standard output, yet a failure
            // must still be told.
            std::fprintf(stderr, "ERROR: Unable to read installer config file %s (%s)\n", value,
                         std::strerror(err));
          }
          CleanUpAndExit(-1, Console);
        }
        break;
      }
      case Option::kNoBackup:
        if (talk()) Console->ShowMessage("Option: no-backup\n");
        BackupOldFilesFlag = 0;
        break;
      case Option::kDebug:
        if (talk()) Console->ShowMessage("Option: debug\n");
        DebugInstall = 1;
        break;
    }
  }
}

int ServerInstaller::ReadInstallerDefaults(const char* path) {
  InstCfgItem items[] = {
      {"DefInstallPath", &DefInstallPath, 0},
      {"AdminUserID", &AdminUserID, 0},
      {"AdminPassword", &AdminPassword, 0},
      {"AdminRealm", &AdminRealm, 0},
      {"AdminPort", &PortTable[kAdminPort].port, 2},
      {"EncoderUserID", &EncoderUserID, 0},
      {"EncoderPassword", &EncoderPassword, 0},
      {"EncoderRealm", &EncoderRealm, 0},
      {"RBSEncoderRealm", &RBSEncoderRealm, 0},
      {"WMEncoderRealm", &WMEncoderRealm, 0},
      {"ContentRealm", &ContentRealm, 0},
      {"MonitorPassword", &MonitorPassword, 0},
      {"MonitorPort", &PortTable[kMonitorPort].port, 2},
      {"HTTPPort", &PortTable[kHTTPPort].port, 2},
      {"RTSPPort", &PortTable[kRTSPPort].port, 2},
      {"LMAPort", &PortTable[kLMAPort].port, 2},
      {"MMSPort", &PortTable[kMMSPort].port, 2},
      {"LoggingStyle", &LoggingStyle, 0},
      {"BackupOldFiles", &BackupOldFilesFlag, 1},
      {"SilentInstall", &SilentInstall, 1},
      {"NonInteractiveInstall", &NonInteractiveInstall, 1},
      {"DebugInstall", &DebugInstall, 1},
      {nullptr, nullptr, 0},
  };
  return ReadInstallerConfigItems(path, items, nullptr);
}

int ServerInstaller::ReadInstallerConfigItems(const char* path, InstCfgItem* items,
                                              ConsoleUI* console) {
  // The whole file is read before anything is applied, so a refused file
  // changes no setting.
  std::vector<std::string> lines;
  std::string why;
  if (!servinst::ReadConfigLines(path, &lines, &why)) {
    const int err = errno;
    ConsoleUI* report = console != nullptr ? console : SilentInstall == 0 ? Console : nullptr;
    if (!why.empty() && report != nullptr) {
      report->ShowErrorMessage("ERROR: %s\n", why.c_str());
    } else if (!why.empty()) {
      std::fprintf(stderr, "ERROR: %s\n", why.c_str());
    }
    errno = err;
    return -1;
  }

  std::string name;
  for (std::string& line : lines) {
    char* value = nullptr;
    SplitConfigLine(&line[0], &name, &value);
    // A line without a name (blank, '#', tab-indented) matches no key.
    if (name.empty() || items == nullptr) continue;

    for (InstCfgItem* item = items; item->name != nullptr; ++item) {
      if (strcasecmp(item->name, name.c_str()) != 0) continue;
      if (console != nullptr) console->ShowMessage("      :Config: %s = %s\n", item->name, value);
      if (item->target == nullptr) continue;
      if (item->kind == 1) {
        *static_cast<int*>(item->target) = ToInt(value);
      } else if (item->kind == 2) {
        *static_cast<int*>(item->target) = ToPort(value);
      } else if (item->kind == 0 && value[0] != '\0') {
        static_cast<InstText*>(item->target)->Set(value);
      }
    }
  }
  return 0;
}
