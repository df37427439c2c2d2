// The installer object: every setting of an installation and the steps that use them.
#ifndef SERVINST_SERVINSTLIB_SERVINSTLIB_H
#define SERVINST_SERVINSTLIB_SERVINSTLIB_H

#include <string>
#include <utility>
#include <vector>

#include "servinstlib/consoleui.h"
#include "servinstlib/insttext.h"

/// One row of an installer-config key table; a row with a null name ends it.
struct InstCfgItem {
  const char* name;  ///< the key, matched ignoring case
  void* target;      ///< kind 0: an InstText; kinds 1 and 2: an int; null: no value
  int kind;          ///< 0 text, 1 flag, 2 port number; other kinds are ignored
};

/// One slot of the port table.
struct PortSlot {
  int port;      ///< the port number, 0 while none is set
  int selected;  ///< nonzero once chosen for this installation
};

/// Port indexes into the port table and g_pPortNames.
enum PortIndex {
  kMonitorPort = 0,
  kRTSPPort = 1,
  kLMAPort = 2,
  kHTTPPort = 3,
  kMMSPort = 4,
  kAdminPort = 5,
  kPortCount = 6
};

/// The six port names in port-index order: "Monitor", "RTSP", "LMA", "HTTP", "MMS", "Admin".
extern const char* const g_pPortNames[kPortCount];
/// The extraction directory, "./cvsetup", relative to where the image was started.
extern const char* const g_szTmpDir;

/// Holds every setting of an installation and carries the installer's steps.
/// Each virtual step calls its siblings through the object, so a host may
/// replace any of them; every shell command goes through System.
class ServerInstaller {
 public:
  /// All settings absent or 0 except BackupOldFilesFlag (1); six empty port
  /// slots; a new ConsoleUI.
  ServerInstaller();
  /// Releases Console and the port table.
  virtual ~ServerInstaller();

  ServerInstaller(const ServerInstaller&) = delete;
  ServerInstaller& operator=(const ServerInstaller&) = delete;

  /// Host name, realms, install directory, ports and file names.
  virtual void SetDefaults();
  /// Applies the installer's command-line options in order; may end the process.
  /// Each mistake is counted in CmdLineErrorCount and named in CmdLineErrors
  /// (shown on standard error instead of standard output in a silent run).
  virtual void ParseCmdLine(int argc, const char* const* argv);
  /// Applies -d, -nb, -s and -p of the command line again, wherever they
  /// stand, so that they win over what an installer config file read by
  /// ParseCmdLine set; call it after ParseCmdLine with the same arguments.
  /// Shows nothing and counts no mistakes (ParseCmdLine did).
  virtual void ApplyCommandLineOverrides(int argc, const char* const* argv);
  /// A random port in [low, high) avoiding the ports in the table; -1 when none can be drawn.
  virtual int RandomPort(int low, int high);
  /// A random port in [low, high) outside the fixed avoid set and the
  /// 0-ended `avoid` list (may be null); -1 when the range holds none.
  virtual int GenerateRandomPort(int low, int high, const int* avoid);
  /// Fills AdminPassword, EncoderPassword and MonitorPassword where absent.
  virtual void GenerateRandomPasswords();
  /// Lays out the five password databases and writes their password files.
  virtual int UpdatePasswordDatabases();
  /// Does what UpdatePasswordDatabases does, showing nothing: true when every
  /// entry was written; false with `*err` naming each entry that was not (and
  /// why), or the user name or install directory that stopped it first.
  virtual bool WritePasswordDatabases(std::string* err);
  /// Writes the server configuration text to `fileName` inside DefInstallPath.
  virtual int CreateConfigFile(const char* fileName);
  /// Writes the server configuration text to `fileName` inside DefInstallPath
  /// as CreateConfigFile does, but shows nothing of its own: true when the
  /// file was written whole and the working directory is back; false with
  /// `*err` saying why (e.g. "cannot create /opt/v/vxserver.cfg (Permission
  /// denied)"), no file left behind. What FormatConfigFile shows it still shows.
  virtual bool WriteConfigFile(const char* fileName, std::string* err);
  /// Composes the server configuration text into ServerConfigText and returns
  /// it (owned by the object); null when it can't be composed.
  virtual const char* FormatConfigFile();
  /// Writes the executable Bin/slta.sh inside DefInstallPath.
  virtual int CreateSltaScript();
  /// Writes Bin/slta.sh as CreateSltaScript does, showing nothing: true when
  /// written whole; false with `*err` saying why (a missing Bin folder, a full
  /// disk), no script left behind.
  virtual bool WriteSltaScript(std::string* err);
  /// Reads an installer config file into the settings; 0, or -1 (errno set, nothing
  /// changed) when it can't be read whole. Port keys store -1 for a value that is no port.
  /// Unknown and repeated keys are added to ConfigProblems and shown on standard error
  /// (as errors when StrictConfig is set by then); the known keys still apply.
  virtual int ReadInstallerDefaults(const char* path);
  /// The text between the licence markers of the file; delete[] it. Null when absent.
  virtual char* ExtractLicenseText(const char* path);
  /// Stores the parent of the current directory in `dir`.
  virtual void SetDefaultDir(InstText& dir);
  /// Moves the earlier installation's files to ".old" names in DefInstallPath.
  virtual void BackupOldFiles();
  /// Replaces "<name>.old" with `name`; the rename's result.
  virtual int BackupIfPresent(const char* name);
  /// Removes the extraction directory and <installDir>/Bin/setup.
  virtual void CleanUp(const char* installDir);
  /// Cleans up and ends the process with `status`.
  [[noreturn]] virtual void CleanUpAndExit(int status, ConsoleUI* console);
  /// Runs one shell command line; the status system() gives.
  virtual int System(const char* command);
  /// Reads Name=Value lines of `path` into the rows of `items`; 0, or -1 with errno set
  /// and nothing stored when it can't be opened, is no regular file or has a line over
  /// 1,023 characters (the reason shown through `console`, else through Console unless
  /// silent). Echoes matches through `console` when given.
  virtual int ReadInstallerConfigItems(const char* path, InstCfgItem* items, ConsoleUI* console);

  /// Sets a slot's port and marks it selected.
  void SetInstPort(int index, int port);
  /// A slot's port.
  int GetInstPort(int index);
  /// 1 and the slot's name when another selected slot holds `port`, else 0.
  int CheckDupePort(int port, int index, const char*& name);
  /// 1 when `port` is in use on the loopback address, else 0.
  int PortInUse(int port);
  /// 1 when `text` is all digits and names a port 1..65535; stores the number.
  static int ValidPort(const char* text, int& port);
  /// Stores the host name (or the empty text) in `name`; 1 when found.
  static int GetLocalHostName(InstText& name);
  /// "\n<package version> Installer"; cached, not owned by the caller.
  static const char* VersionBanner();
  /// 1 when `name` can be a user name in the password databases: not empty, not "." or "..",
  /// no '/', no control character, no character the entry format uses as a separator, and
  /// short enough for the entry buffer; else 0, with `*reason` (when `reason` is not null) set
  /// to a static text saying why, e.g. "contains '/'".
  static int ValidUserName(const char* name, const char** reason);
  /// Null when `value` can be written as the setting named `setting` into the generated
  /// files; else a message naming the setting and the offending character (e.g.
  /// `AdminRealm holds '"', which vxserver.cfg cannot carry`); delete[] it.
  static char* CheckSettingValue(const char* setting, const char* value);
  /// Null when every setting that goes into vxserver.cfg and Bin/slta.sh (install directory,
  /// realms, user names, passwords, host name, logging style) can be written and both user
  /// names are valid; else the first problem as above (delete[] it).
  virtual char* CheckGeneratedValues();

  // Settings, in declaration order. Text settings are owned and may be absent.
  PortSlot* PortTable;  ///< six slots, owned
  InstText AdminUserID;
  InstText AdminPassword;
  InstText AdminRealm;
  InstText EncoderUserID;
  InstText EncoderPassword;
  InstText EncoderRealm;
  InstText RBSEncoderRealm;
  InstText WMEncoderRealm;
  InstText CDistRealm;
  InstText ContentRealm;
  InstText MonitorPassword;
  InstText ServerConfigFileName;
  InstText DefaultConfigFileName;
  InstText InstallerConfigPath;
  InstText LoggingStyle;
  InstText HostName;
  InstText DefInstallPath;
  InstText ServerConfigText;
  int NonInteractiveInstall;
  int SilentInstall;
  /// Keep ".old" copies when reinstalling (installer-config key "BackupOldFiles").
  int BackupOldFilesFlag;
  int DebugInstall;
  ConsoleUI* Console;  ///< owned
  /// Unknown options and options without their value met by ParseCmdLine, 0 from construction.
  int CmdLineErrorCount;
  /// Each of those mistakes in words, in order: "unknown option --slient",
  /// "-d needs a directory".
  std::vector<std::string> CmdLineErrors;
  /// What ReadInstallerDefaults found wrong with a config file's keys, in
  /// words and in order: "installer.cfg line 3: unknown setting AdminPrt (did
  /// you mean AdminPort?)", "installer.cfg line 7: AdminPort given again (first
  /// on line 2)". Shown on standard error as warnings, or as errors when
  /// StrictConfig is set; a host that honours StrictConfig stops on them.
  std::vector<std::string> ConfigProblems;
  /// Nonzero when config-file problems are errors, not warnings: set by the
  /// host (an option such as --strict) or by the key StrictConfig.
  int StrictConfig;

  /// Shows an error text: through Console (standard output) unless
  /// SilentInstall is set or a silent option was given, else on standard
  /// error. The number of characters written.
  int ReportError(const char* format, ...) SERVINST_PRINTF(2, 3);
  /// Why the last FormatConfigFile gave no text; empty after one that did.
  const std::string& LastComposeError() const;

 private:
  /// A silent option was on the command line: messages stay quiet even when
  /// a config file sets SilentInstall back to 0.
  bool silentOption_ = false;
  /// See LastComposeError.
  std::string composeError_;
  /// The named lines of the file ReadInstallerConfigItems read last: each
  /// name as written and its line number.
  std::vector<std::pair<std::string, int>> readKeys_;
};

#endif  // SERVINST_SERVINSTLIB_SERVINSTLIB_H
