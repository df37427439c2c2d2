// The installer's command-line options in one table: the library's own, which
// ServerInstaller::ParseCmdLine reads, and the host's, which a second stage
// takes out of its command line before it hands the rest on.
#ifndef SERVINST_SERVINSTLIB_INSTALLER_OPTIONS_H
#define SERVINST_SERVINSTLIB_INSTALLER_OPTIONS_H

#include <cstddef>
#include <string>
#include <vector>

namespace servinst {

/// Every option of the installer's command line.
enum class InstallerOption {
  kVersion,
  kHelp,
  kSilent,
  kProgressOnly,
  kDestination,
  kConfigFile,
  kNoBackup,
  kDebug,
  kLog,
  kStrict,
  kReinstall,
  kVerifyInstall,
};

/// The runs an option is allowed in, as bits.
enum InstallerMode : unsigned {
  kInstallMode = 1u,  ///< an install, with or without questions
  kVerifyMode = 2u,   ///< a check of an existing installation (--verify-install)
  kAnyMode = kInstallMode | kVerifyMode,
};

/// Who reads an option.
enum class OptionReader {
  kLibrary,  ///< ServerInstaller::ParseCmdLine
  kHost,     ///< the second stage itself, before it calls ParseCmdLine
};

/// One row of the option table.
struct InstallerOptionRow {
  InstallerOption option;
  const char* const* spellings;  ///< exact and case-sensitive, null-ended; the first is shown
  const char* valueName;         ///< "DIR", "FILE"; null for an option without a value
  const char* valueWords;        ///< a missing value in words ("a directory"); null without one
  const char* help;              ///< one line for the option list
  OptionReader reader;
  bool anywhere;         ///< acts wherever it stands, even as another option's value
  bool overridesConfig;  ///< wins over the config file (ServerInstaller::ApplyCommandLineOverrides)
  unsigned modes;        ///< InstallerMode bits of the runs that allow it
};

/// The table, `*count` rows; static, not owned by the caller.
const InstallerOptionRow* InstallerOptionTable(size_t* count);

/// The row whose spellings hold `arg` exactly; null when none does (or `arg` is null).
const InstallerOptionRow* FindInstallerOption(const char* arg);

/// The row of `option`; every option has one.
const InstallerOptionRow& InstallerOptionRowOf(InstallerOption option);

/// The option list, one line per row ("  -d DIR, --dest DIR, ...  help"),
/// for a help or error screen; a new text owned by the caller.
std::string InstallerOptionHelp();

/// One option met on the command line.
struct ParsedInstallerOption {
  const InstallerOptionRow* row;  ///< its row in the table
  std::string spelling;           ///< as written
  std::string value;              ///< its value; empty for an option without one
  int index;                      ///< its place in argv
};

/// A command line read against the whole table, for the host.
struct InstallerCommandLine {
  /// Every option of the table met, in order, the library's included (those
  /// that miss their value are left out).
  std::vector<ParsedInstallerOption> options;
  /// argv without the host's options and their values, the program's name
  /// first: what the host hands to ParseCmdLine. Points into argv.
  std::vector<const char*> libraryArgs;
  /// The host's options that lack their value, as written (e.g. "--log").
  std::vector<std::string> missingValue;
  /// The host's mistakes in words, e.g. "--log needs a file name" or
  /// "-nb cannot be used with --verify-install". The library's own options
  /// are checked by ParseCmdLine, which keeps its own list.
  std::vector<std::string> errors;
  /// kVerifyMode when --verify-install is given, else kInstallMode.
  InstallerMode mode = kInstallMode;

  /// True when `option` was given (with its value, if it takes one).
  bool Has(InstallerOption option) const;
  /// The last value given to `option`; null when it was not given. Valid while this object lives.
  const char* Value(InstallerOption option) const;
};

/// Reads `argv` (argc entries, the program's name first) against the table
/// into `*out`: takes the host's options out of what the library will see,
/// and checks each option against the run's mode. A value-taking option takes
/// the next argument unless that begins with "-", as ParseCmdLine does. True
/// when the host's options hold no mistake; false with `*err` holding the
/// first one and `out->errors` every one. Unknown options are left to
/// ParseCmdLine.
bool ReadInstallerCommandLine(int argc, const char* const* argv, InstallerCommandLine* out,
                              std::string* err);

}  // namespace servinst

#endif  // SERVINST_SERVINSTLIB_INSTALLER_OPTIONS_H
