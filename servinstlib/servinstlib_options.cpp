// Installer options and the installer config file of Name=Value lines.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/startdir.h"
#include "servinstlib/configfile.h"
#include "servinstlib/installer_options.h"
#include "servinstlib/servinstlib.h"

namespace {

/// Longest path that "-cfg" builds from a relative file name.
constexpr size_t kMaxConfigPath = 1023;

using servinst::FindInstallerOption;
using servinst::InstallerOption;
using servinst::InstallerOptionRow;
using servinst::OptionReader;

/// The library's row for `arg`, read in the first pass (`anywhere`) or the
/// second; null for anything else, the host's options included.
const InstallerOptionRow* LibraryOption(const char* arg, bool anywhere) {
  const InstallerOptionRow* row = FindInstallerOption(arg);
  if (row == nullptr || row->reader != OptionReader::kLibrary || row->anywhere != anywhere) {
    return nullptr;
  }
  return row;
}

/// Whether the argument after `i` is a value, as every value-taking option takes it.
bool HasValue(int i, int argc, const char* const* argv) {
  return i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != '-';
}

/// Case-blind edit distance (adjacent swaps count once) between two key names.
size_t KeyDistance(const std::string& a, const std::string& b) {
  const size_t n = a.size();
  const size_t m = b.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

/// The key of `items` that `name` most likely meant, or null when none is close.
const char* LikelyKey(const std::string& name, const InstCfgItem* items) {
  // Close means a slip or two of typing, fewer for a short name.
  const size_t limit = name.size() <= 4 ? 1 : name.size() <= 8 ? 2 : 3;
  const char* best = nullptr;
  size_t bestDistance = limit + 1;
  for (const InstCfgItem* item = items; item->name != nullptr; ++item) {
    // The distance is at least the difference in length.
    const size_t keyLength = std::strlen(item->name);
    const size_t gap = keyLength > name.size() ? keyLength - name.size() : name.size() - keyLength;
    if (gap > limit) continue;
    const size_t d = KeyDistance(name, item->name);
    if (d < bestDistance) {
      best = item->name;
      bestDistance = d;
    }
  }
  return best;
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
    const InstallerOptionRow* row = LibraryOption(argv[i], true);
    if (row == nullptr) continue;
    switch (row->option) {
      case InstallerOption::kVersion:
        if (Console != nullptr) Console->ShowMessage("%s", VersionBanner());
        CleanUpAndExit(0, Console);
        break;  // not reached
      case InstallerOption::kHelp:
        if (Console != nullptr) Console->PrintUsage("installer", nullptr);
        CleanUpAndExit(0, Console);
        break;  // not reached
      case InstallerOption::kSilent:
        SilentInstall = 1;
        NonInteractiveInstall = 1;
        silentOption_ = true;
        break;
      default:
        break;
    }
  }

  // A config file may set SilentInstall, so this is asked for every message;
  // a silent option on the command line keeps everything quiet whatever the
  // file says.
  auto talk = [this]() { return SilentInstall == 0 && !silentOption_ && Console != nullptr; };
  // A mistake is counted and named; a silent run names it on standard error.
  auto mistake = [&](const std::string& text) {
    ++CmdLineErrorCount;
    CmdLineErrors.push_back(text);
    if (!talk()) std::fprintf(stderr, "error: %s\n", text.c_str());
  };

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr) continue;
    const InstallerOptionRow* row = LibraryOption(arg, false);
    if (row == nullptr) {
      // The first pass's spellings are not errors; only silence comes this far.
      const InstallerOptionRow* first = LibraryOption(arg, true);
      if (first == nullptr || first->option != InstallerOption::kSilent) {
        if (talk()) Console->ShowErrorMessage("ERROR: unknown command-line option: %s\n", arg);
        mistake(std::string("unknown option ") + arg);
      }
      continue;
    }

    const char* value = nullptr;
    if (row->valueName != nullptr) {
      if (HasValue(i, argc, argv)) {
        value = argv[++i];
      } else {
        if (talk()) Console->ShowErrorMessage("Option: %s must take a filename!\n", arg);
        mistake(std::string(arg) + " needs " + row->valueWords);
        continue;
      }
    }

    switch (row->option) {
      case InstallerOption::kProgressOnly:
        if (talk()) Console->ShowMessage("Option: non-interactive install\n");
        NonInteractiveInstall = 1;
        break;
      case InstallerOption::kDestination:
        if (talk()) Console->ShowMessage("Option: install to directory %s\n", value);
        DefInstallPath = value;
        break;
      case InstallerOption::kConfigFile: {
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
      case InstallerOption::kNoBackup:
        if (talk()) Console->ShowMessage("Option: no-backup\n");
        BackupOldFilesFlag = 0;
        break;
      case InstallerOption::kDebug:
        if (talk()) Console->ShowMessage("Option: debug\n");
        DebugInstall = 1;
        break;
      default:
        break;
    }
  }
}

void ServerInstaller::ApplyCommandLineOverrides(int argc, const char* const* argv) {
  if (argv == nullptr) return;
  // Silence, like ParseCmdLine's first pass, counts wherever it stands.
  for (int i = 0; i < argc; ++i) {
    const InstallerOptionRow* row = LibraryOption(argv[i], true);
    if (row != nullptr && row->option == InstallerOption::kSilent) {
      SilentInstall = 1;
      NonInteractiveInstall = 1;
    }
  }
  // The others in order, values skipped as ParseCmdLine takes them; the
  // host's value-taking options are skipped with their values too.
  for (int i = 1; i < argc; ++i) {
    const InstallerOptionRow* row = FindInstallerOption(argv[i]);
    if (row == nullptr || row->anywhere) continue;
    const char* value = nullptr;
    if (row->valueName != nullptr) {
      if (!HasValue(i, argc, argv)) continue;
      value = argv[++i];
    }
    if (!row->overridesConfig) continue;
    switch (row->option) {
      case InstallerOption::kProgressOnly:
        NonInteractiveInstall = 1;
        break;
      case InstallerOption::kNoBackup:
        BackupOldFilesFlag = 0;
        break;
      case InstallerOption::kDestination:
        DefInstallPath = value;
        break;
      default:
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
      {"StrictConfig", &StrictConfig, 1},
      {nullptr, nullptr, 0},
  };
  readKeys_.clear();
  const int rc = ReadInstallerConfigItems(path, items, nullptr);
  if (rc != 0) return rc;
  const int err = errno;

  // Each key is looked at once the whole file is read, so StrictConfig
  // anywhere in it covers every line. The file is named as the user gave it.
  std::string shown = path != nullptr ? path : "";
  if (InstallerConfigPath.IsSet() && (shown == InstallerConfigPath.get() ||
                                      shown == std::string("../") + InstallerConfigPath.get())) {
    shown = InstallerConfigPath.get();
  }
  std::vector<std::string> found;
  std::map<std::string, int> firstLine;  // by the key's spelling in the table
  for (const auto& key : readKeys_) {
    const std::string& name = key.first;
    const int line = key.second;
    const std::string where = shown + " line " + std::to_string(line) + ": ";
    const InstCfgItem* known = nullptr;
    for (const InstCfgItem* item = items; item->name != nullptr && known == nullptr; ++item) {
      if (strcasecmp(item->name, name.c_str()) == 0) known = item;
    }
    if (known == nullptr) {
      const char* meant = LikelyKey(name, items);
      found.push_back(where + "unknown setting " + name +
                      (meant != nullptr ? std::string(" (did you mean ") + meant + "?)" : ""));
      continue;
    }
    const auto first = firstLine.emplace(known->name, line);
    if (!first.second) {
      found.push_back(where + known->name + " given again (first on line " +
                      std::to_string(first.first->second) + ")");
    }
  }
  readKeys_.clear();
  for (const std::string& problem : found) {
    std::fprintf(stderr, "%s: %s\n", StrictConfig != 0 ? "error" : "warning", problem.c_str());
    ConfigProblems.push_back(problem);
  }
  errno = err;
  return 0;
}

int ServerInstaller::ReadInstallerConfigItems(const char* path, InstCfgItem* items,
                                              ConsoleUI* console) {
  // The whole file is read before anything is applied, so a refused file
  // changes no setting.
  std::vector<std::string> lines;
  std::string why;
  if (!servinst::ReadConfigLines(path, &lines, &why)) {
    const int err = errno;
    // Through the caller's console when given, else through Console unless
    // silent, else on standard error.
    if (!why.empty() && console != nullptr) {
      console->ShowErrorMessage("ERROR: %s\n", why.c_str());
    } else if (!why.empty()) {
      ReportError("ERROR: %s\n", why.c_str());
    }
    errno = err;
    return -1;
  }

  std::string name;
  int lineNumber = 0;
  readKeys_.clear();
  for (std::string& line : lines) {
    char* value = nullptr;
    SplitConfigLine(&line[0], &name, &value);
    ++lineNumber;
    // A line without a name (blank, '#', tab-indented) matches no key.
    if (name.empty()) continue;
    readKeys_.emplace_back(name, lineNumber);
    if (items == nullptr) continue;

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
