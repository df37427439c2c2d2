// The installer's option table, its option list and the host's reading of a command line.
#include "servinstlib/installer_options.h"

#include <cstring>

namespace servinst {

namespace {

// Each list ends in nullptr, where Spells and InstallerOptionHelp stop. Matching is exact, so "-H"
// finds no row. A spelling placed in two lists would resolve to the earlier row in table order.
const char* const kVersionSpellings[] = {"--version", "-v", nullptr};
const char* const kHelpSpellings[] = {"--help", "-h", "/?", nullptr};
const char* const kSilentSpellings[] = {"--silent", "-s", "/s", nullptr};
const char* const kProgressSpellings[] = {"--progress-only", "-p", nullptr};
const char* const kDestinationSpellings[] = {"--destination", "--dest", "-dest", "-d", nullptr};
const char* const kConfigSpellings[] = {"-cfg", nullptr};
const char* const kNoBackupSpellings[] = {"--no-backup", "--nb", "-nb", nullptr};
const char* const kDebugSpellings[] = {"--debug", nullptr};
const char* const kLogSpellings[] = {"--log", nullptr};
const char* const kStrictSpellings[] = {"--strict", nullptr};
const char* const kReinstallSpellings[] = {"--reinstall", nullptr};
const char* const kVerifySpellings[] = {"--verify-install", nullptr};

// ReadInstallerCommandLine keeps a kLib row's spelling and value in libraryArgs for ParseCmdLine,
// and drops a kHost row's.
constexpr OptionReader kLib = OptionReader::kLibrary;
constexpr OptionReader kHost = OptionReader::kHost;

// The order is that of the option list.
const InstallerOptionRow kTable[] = {
    {InstallerOption::kVersion, kVersionSpellings, nullptr, nullptr,
     "print the version banner and exit", kLib, true, false, kAnyMode},
    {InstallerOption::kHelp, kHelpSpellings, nullptr, nullptr, "print the option help and exit",
     kLib, true, false, kAnyMode},
    {InstallerOption::kSilent, kSilentSpellings, nullptr, nullptr,
     "no questions and no output; errors go to standard error", kLib, true, true, kAnyMode},
    {InstallerOption::kProgressOnly, kProgressSpellings, nullptr, nullptr, "no questions", kLib,
     false, true, kAnyMode},
    {InstallerOption::kNoBackup, kNoBackupSpellings, nullptr, nullptr,
     "keep no .old copies of an earlier installation", kLib, false, true, kInstallMode},
    {InstallerOption::kDestination, kDestinationSpellings, "DIR", "a directory", "install into DIR",
     kLib, false, true, kAnyMode},
    {InstallerOption::kConfigFile, kConfigSpellings, "FILE", "a file name",
     "read an installer config file of Name=Value lines", kLib, false, false, kAnyMode},
    {InstallerOption::kLog, kLogSpellings, "FILE", "a file name",
     "record every step, each error and the final status in FILE", kHost, false, false, kAnyMode},
    {InstallerOption::kStrict, kStrictSpellings, nullptr, nullptr,
     "stop on an unknown or repeated config-file setting", kHost, false, false, kAnyMode},
    {InstallerOption::kReinstall, kReinstallSpellings, nullptr, nullptr,
     "install again over the same version", kHost, false, false, kInstallMode},
    {InstallerOption::kVerifyInstall, kVerifySpellings, nullptr, nullptr,
     "check an existing installation instead of installing", kHost, false, false, kVerifyMode},
    {InstallerOption::kDebug, kDebugSpellings, nullptr, nullptr, "recorded; changes nothing else",
     kLib, false, false, kAnyMode},
};

bool Spells(const InstallerOptionRow& row, const char* arg) {
  for (const char* const* s = row.spellings; *s != nullptr; ++s) {
    if (std::strcmp(*s, arg) == 0) return true;
  }
  return false;
}

}  // namespace

const InstallerOptionRow* InstallerOptionTable(size_t* count) {
  *count = sizeof kTable / sizeof kTable[0];
  return kTable;
}

const InstallerOptionRow* FindInstallerOption(const char* arg) {
  if (arg == nullptr) return nullptr;
  for (const InstallerOptionRow& row : kTable) {
    if (Spells(row, arg)) return &row;
  }
  return nullptr;
}

const InstallerOptionRow& InstallerOptionRowOf(InstallerOption option) {
  for (const InstallerOptionRow& row : kTable) {
    if (row.option == option) return row;
  }
  return kTable[0];  // not reached: every option has a row
}

// The first pass builds each row's head, every spelling followed by its value name (e.g. "-cfg
// FILE"), and finds the longest. The second pass pads every head to that width plus two, so with a
// longest head of 40, "--debug" (7) gets 35 spaces before its help.
std::string InstallerOptionHelp() {
  std::vector<std::string> heads;
  size_t width = 0;
  for (const InstallerOptionRow& row : kTable) {
    std::string head;
    for (const char* const* s = row.spellings; *s != nullptr; ++s) {
      if (!head.empty()) head += ", ";
      head += *s;
      if (row.valueName != nullptr) head += std::string(" ") + row.valueName;
    }
    width = head.size() > width ? head.size() : width;
    heads.push_back(head);
  }
  std::string text;
  for (size_t i = 0; i < heads.size(); ++i) {
    text += "  " + heads[i] + std::string(width - heads[i].size() + 2, ' ') + kTable[i].help + "\n";
  }
  return text;
}

// Only entries that reached `options` count, so a value-taking option given without its value
// reads as absent.
bool InstallerCommandLine::Has(InstallerOption option) const {
  for (const ParsedInstallerOption& o : options) {
    if (o.row->option == option) return true;
  }
  return false;
}

// `value` keeps being overwritten, so "--log a --log b" yields "b". An option without a value name
// yields null even when given. The pointer is into `options` and is no longer valid once that
// vector changes.
const char* InstallerCommandLine::Value(InstallerOption option) const {
  const char* value = nullptr;
  for (const ParsedInstallerOption& o : options) {
    if (o.row->option == option && o.row->valueName != nullptr) value = o.value.c_str();
  }
  return value;
}

bool ReadInstallerCommandLine(int argc, const char* const* argv, InstallerCommandLine* out,
                              std::string* err) {
  *out = InstallerCommandLine();
  // `*out` was reset first, so a reused object starts empty; with no argv or argc of zero the
  // result is true and even libraryArgs stays empty.
  if (argv == nullptr || argc <= 0) return true;
  out->libraryArgs.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const InstallerOptionRow* row = FindInstallerOption(arg);
    // An unknown argument (row null) goes to the library untouched and is otherwise ignored.
    const bool host = row != nullptr && row->reader == OptionReader::kHost;
    if (!host) out->libraryArgs.push_back(arg);
    if (row == nullptr) continue;

    ParsedInstallerOption parsed{row, arg, std::string(), i};
    if (row->valueName != nullptr) {
      // The next argument is a value when it exists and doesn't start with '-'. In "--log -s",
      // --log has no value and -s is read on its own, while in "-d /?" the "/?" becomes the
      // directory.
      const bool hasValue = i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != '-';
      if (!hasValue) {
        if (host) {
          // A host option without its value goes into missingValue and errors but not into
          // `options`.
          out->missingValue.push_back(arg);
          out->errors.push_back(std::string(arg) + " needs " + row->valueWords);
        }
        continue;  // the library reports its own options' mistakes
      }
      // The ++i makes the loop pass over the value, so it is never looked up as an option.
      parsed.value = argv[++i];
      if (!host) out->libraryArgs.push_back(argv[i]);
    }
    out->options.push_back(parsed);
  }

  // The mode is set only after the whole line is read, so --verify-install works wherever it
  // stands.
  if (out->Has(InstallerOption::kVerifyInstall)) out->mode = kVerifyMode;
  const char* modeName = out->mode == kVerifyMode ? "--verify-install" : nullptr;
  for (const ParsedInstallerOption& o : out->options) {
    // Every recorded option, library or host, is checked against the mode. With "-nb
    // --verify-install" the mode is 2, -nb allows only 1, and 1 & 2 is 0, so "-nb cannot be used
    // with --verify-install" is added.
    if ((o.row->modes & out->mode) != 0) continue;
    out->errors.push_back(o.spelling + (modeName != nullptr
                                            ? std::string(" cannot be used with ") + modeName
                                            : std::string(" is only for --verify-install")));
  }
  if (out->errors.empty()) return true;
  // A library option's mode clash can also make the result false; `err` is optional and gets only
  // the first message.
  if (err != nullptr) *err = out->errors.front();
  return false;
}

}  // namespace servinst
