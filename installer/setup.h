// The second-stage installer's run, shared by its source files: the steps
// live in setup.cpp, the questions and the checks of the answers in
// questions.cpp.
#ifndef INSTALLER_SETUP_H_
#define INSTALLER_SETUP_H_

#include <memory>
#include <string>
#include <vector>

#include "servinstlib/installer_options.h"
#include "servinstlib/servinstlib.h"
#include "servinstlib/setup_log.h"
#include "servinstlib/transaction.h"
#include "servinstlib/upgrade.h"

namespace installer {

/// One file or folder of the distribution, relative to its top.
struct DistEntry {
  std::string rel;
  bool dir;
};

/// One run of the installer over a ServerInstaller it does not own; Run
/// ends the process.
class Setup {
 public:
  explicit Setup(ServerInstaller* inst) : inst_(inst), ui_(inst->Console) {}

  int Run(int argc, char** argv);

 private:
  bool Quiet() const { return inst_->SilentInstall != 0; }
  const char* Dir() const { return inst_->DefInstallPath.get(); }
  /// Undoes what this run changed, shows the error (also in a silent run),
  /// cleans up and exits with status 1.
  [[noreturn]] void Fail(const std::string& message);
  /// Shows an error line: on standard error in a silent run, whose standard
  /// output stays empty, else through the console.
  void ShowError(const char* format, ...) SERVINST_PRINTF(2, 3);
  /// Ends a run that changed nothing in the install directory.
  [[noreturn]] void Exit(int status);
  /// Ends the run through Fail when a stop signal has come in.
  void Checkpoint();
  /// Logs the step; stops the process here when the pause variable names it.
  void Step(const char* name);

  /// The arguments without this program's own options, which it takes.
  std::vector<const char*> TakeOwnOptions(int argc, char** argv);
  /// Applies -d, -nb, -s and -p again over what the config file set.
  void ApplyCommandLine(const std::vector<const char*>& args);
  /// Asks every question of an interactive run: the licence (ends the run
  /// with status 2 when refused), the install directory, the ports and the
  /// logins. A stop signal at any of them ends the run through
  /// StopIfInterrupted.
  void AskQuestions();
  /// When a stop signal came in while asking, gives the terminal back, says
  /// that nothing was changed and exits with 128 + the signal's number.
  void StopIfInterrupted();
  /// PromptForItem with `prompt` and `current` as the default, stopping the
  /// run on a stop signal; the answer (the caller deletes it) or null.
  char* Ask(const char* prompt, const char* current);
  /// Shows the licence; true when the user accepts it.
  bool AcceptLicense();
  /// Checks the install directory given by option or config file (made
  /// absolute first): an unattended run stops on a problem, an interactive
  /// one says it and goes back to the default directory.
  void CheckGivenDir(bool interactive);
  /// Asks for the install directory until a usable one is given.
  void AskInstallDir();
  /// Asks for the six ports, each checked as typed.
  void AskPorts();
  /// Checks the ports from the defaults and the config file; stops on a bad one.
  void CheckGivenPorts();
  /// Asks for one hidden password for `user` until an acceptable one is typed.
  std::string AskPassword(const char* prompt, const std::string& user, const char* setting,
                          const char* who);
  /// Asks for one login until the files can carry it; nothing when the user
  /// name and password are both given already.
  void AskLogin(InstText* user, InstText* password, const char* heading, const char* userSetting,
                const char* passwordSetting, const char* who);
  /// Asks for the administrator's and the encoders' logins.
  void AskLogins();
  /// `dir` taken from the start directory when it is relative.
  std::string AbsoluteDir(const std::string& dir) const;
  /// Why the distribution won't fit into `dir`; empty when it fits.
  std::string RoomProblem(const std::string& dir) const;
  /// True and `problem` when `dir` can't be the install directory.
  bool InstallDirProblem(const std::string& dir, std::string* problem) const;
  /// Everything that can fail without touching the disk; stops on the first.
  void CheckBeforeChanges();
  /// Every file and folder of the unpacked distribution below `rel`, the
  /// installer's own files left out.
  void ListDistribution(const std::string& rel, std::vector<DistEntry>* out) const;
  /// Records how to undo the writing of `rel` (a folder when `dir`).
  void Plan(const std::string& rel, bool dir);
  /// Stops with `err` unless `ok`.
  void Change(bool ok, const std::string& err);
  /// Turns SIGINT, SIGTERM and SIGHUP into a stop at the next checkpoint.
  void InstallHandlers();
  /// Locks the install directory for the rest of the run, so that a second
  /// installer aimed at it stops before it changes anything there; false and
  /// `err` (naming the holder when one can be named) when it can't.
  bool LockInstallDir(std::string* err);
  /// Opens the log file of --log afresh; stops when it can't be written.
  void OpenLog();
  /// Undoes (or completes) what a run that died in the install directory
  /// left half done, and says so; stops, changing nothing, when it can't.
  void FinishInterrupted();
  /// Makes and locks the install directory, finishes what an interrupted run
  /// left, begins the transaction and keeps the backups.
  void BeginTransaction();
  /// True when the folder `rel` holds one of the installer's own files.
  bool HoldsOwnFiles(const std::string& rel) const;
  /// Puts the distribution's `rel` into the install directory: by rename
  /// where it can, else by copy; a folder where the install directory has a
  /// folder (or a link to one) is merged. `planned` when the transaction
  /// already knows `rel` is new (it lies below a new folder).
  void Place(const std::string& rel, bool planned);
  /// Place for every entry of the distribution's folder `rel`.
  void PlaceChildren(const std::string& rel, bool planned);
  /// Moves or copies the distribution into the install directory.
  void CopyDistribution();
  /// Writes the lines kept in memory to the log of a run that ends before it
  /// holds the install directory, appending: the file may be another run's.
  void AppendLog();
  /// AppendLog, then ends the log with its status line.
  void EndLog(int status);
  /// The log's first line: date, version, start directory, options without
  /// passwords; the values it blanks stay blanked in every later line.
  std::string LogHeader(const std::vector<const char*>& args);
  /// Writes vxserver.cfg.
  void WriteConfigFile();
  /// Writes Bin/slta.sh.
  void WriteSltaScript();
  /// Writes the password databases' entries.
  void WritePasswordDatabases();
  /// Writes the generated passwords for the administrator (mode 0600).
  void WritePasswordNote(bool adminGiven, bool encoderGiven);
  /// Tells what was installed.
  void Summary(bool generated);

  /// Compares the install directory with its manifest, lists the
  /// differences and ends the run: 0 when all is as installed, else 1.
  [[noreturn]] void VerifyInstall();
  /// Reads the earlier installation in the install directory; keeps its
  /// Admin port and the passwords not given; ends the run when nothing would
  /// change; stops when its server holds a port. Called again after the
  /// questions, which may name other logins.
  void PrepareUpgrade();
  /// Reads the earlier installation for the current logins, keeps its Admin
  /// port and the passwords not given.
  void ReadEarlierInstallation();
  /// Ends the run with status 0 when the same version is installed as
  /// recorded and this run would write the same files.
  void SkipIfUnchanged();
  /// Stops when a port of this run is held and the earlier installation uses it.
  void CheckRunningServer();
  /// Writes back the kept password entries and the files changed by hand,
  /// the new versions of those beside them as NAME.new.
  void KeepAdministratorsFiles();
  /// Records what this run installed and generated in the manifest.
  void WriteInstallManifest();
  /// Tells which passwords were kept or made and which files were kept.
  void UpgradeSummary(bool adminGiven, bool encoderGiven);

  ServerInstaller* inst_;
  ConsoleUI* ui_;
  SetupLog log_;
  std::string logPath_;                     ///< --log FILE as given; empty for no log
  int ownErrors_ = 0;                       ///< mistakes in this program's own options
  servinst::InstallerCommandLine cmdLine_;  ///< the command line read against the option table
  std::string startDir_;                    ///< where the image was started, absolute
  std::string defaultDir_;                  ///< the install directory before any option
  std::vector<DistEntry> dist_;             ///< what the copy writes
  std::unique_ptr<InstallTransaction> tx_;  ///< from the first change until commit
  bool replacedEarlier_ = false;            ///< the install directory held an earlier installation
  int lockFd_ = -1;                         ///< holds the install directory's lock
  bool verifyInstall_ = false;              ///< --verify-install
  bool reinstall_ = false;                  ///< --reinstall
  int defaultAdminPort_ = 0;                ///< the Admin port the defaults drew
  upgrade::EarlierInstallation earlier_;    ///< read by PrepareUpgrade
  bool earlierRead_ = false;                ///< PrepareUpgrade has read earlier_
  std::string earlierUsers_;                ///< the logins earlier_ was read for
  upgrade::Credentials kept_;               ///< the logins whose passwords were kept
  std::vector<std::string> newVersions_;    ///< NAME.new written beside files changed by hand
};

}  // namespace installer

#endif  // INSTALLER_SETUP_H_
