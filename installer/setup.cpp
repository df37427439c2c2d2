// The second-stage installer of the server distribution: started by the
// self-extracting image inside ./cvsetup with the image's command line, it
// asks its questions (or takes an installer config file), checks everything
// it can before it touches the disk, then copies the distribution into the
// install directory and writes the generated files as one transaction that a
// failure or a signal undoes.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/pathutil.h"
#include "base/startdir.h"
#include "servinstlib/install_dir.h"
#include "servinstlib/servinstlib.h"
#include "servinstlib/setup_log.h"
#include "servinstlib/transaction.h"

namespace {

/// The licence agreement inside the distribution, between its markers.
constexpr const char kLicenseFile[] = "license.txt";
/// Where generated passwords are written for the administrator (mode 0600).
constexpr const char kPasswordNote[] = "installer-passwords.txt";
/// Files of the unpacked tree that belong to the installer, not the server.
constexpr const char* kInstallerOwnFiles[] = {"Bin/setup", "Bin/setup.sh", "Bin/setup.pl",
                                              "Bin/setup.py"};
/// What an earlier installation keeps as ".old" copies when backups are on.
constexpr const char* kBackupNames[] = {"Bin",          "Plugins",     "Lib",
                                        "vxserver.cfg", "vxproxy.cfg", "default.cfg"};
/// The password databases the library writes, and whose login each holds.
struct Database {
  const char* dir;
  bool admin;  ///< the administrator's entry, else the encoders'
};
constexpr Database kDatabases[] = {{"adm_b_db", true},
                                   {"enc_r_db", false},
                                   {"enc_b_db", false},
                                   {"enc_w_db", false},
                                   {"cdi_b_db", true}};
constexpr const char* kDatabaseSubdirs[] = {"users", "guids", "logs", "redirect"};
/// Room kept free beyond the distribution for the generated files.
constexpr unsigned long long kGeneratedBytes = 256 * 1024;
constexpr unsigned long long kGeneratedEntries = 64;

/// Exit statuses of a run that did not complete.
constexpr int kStatusFailed = 1;
constexpr int kStatusLicenseRefused = 2;

/// This program's own option, which the library's parser never sees.
constexpr const char kLogOption[] = "--log";
/// Names a step at which the installer stops itself with SIGSTOP, so that a
/// test can act on an install caught at that point.
constexpr const char kPauseVariable[] = "VIREO_SETUP_PAUSE_AT";

/// The command-line spellings this program re-applies over the config file.
const char* const kSilentSpellings[] = {"--silent", "-s", "/s"};
const char* const kProgressSpellings[] = {"--progress-only", "-p"};
const char* const kNoBackupSpellings[] = {"--no-backup", "--nb", "-nb"};
const char* const kDestinationSpellings[] = {"--destination", "--dest", "-dest", "-d"};
const char* const kConfigSpellings[] = {"-cfg"};

/// Port questions, in the order they are asked.
constexpr PortIndex kPortOrder[] = {kRTSPPort, kHTTPPort,  kMMSPort,
                                    kLMAPort,  kAdminPort, kMonitorPort};

/// The signal that asked this process to stop, 0 while none did.
volatile sig_atomic_t g_stopSignal = 0;
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void NoteStopSignal(int sig) { g_stopSignal = sig; }

template <size_t N>
bool IsOneOf(const char* arg, const char* const (&spellings)[N]) {
  for (const char* s : spellings) {
    if (std::strcmp(arg, s) == 0) return true;
  }
  return false;
}

/// A value-taking option's value, as the library's parser takes it.
bool HasValue(int i, int argc, const char* const* argv) {
  return i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != '-';
}

/// Blocks the stop signals for its lifetime.
class StopSignalsBlocked : public servinst::SignalsBlocked {
 public:
  StopSignalsBlocked() : SignalsBlocked(kStopSignals) {}
};

/// One file or folder of the distribution, relative to its top.
struct DistEntry {
  std::string rel;
  bool dir;
};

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
  /// Shows the licence; true when the user accepts it.
  bool AcceptLicense();
  /// Asks for the install directory until a usable one is given.
  void AskInstallDir();
  /// Asks for the six ports, each checked as typed.
  void AskPorts();
  /// Checks the ports from the defaults and the config file; stops on a bad one.
  void CheckGivenPorts();
  /// Asks for one login until the files can carry it.
  void AskLogin(InstText* user, InstText* password, const char* preamble, const char* userSetting,
                const char* passwordSetting, const char* who);
  /// Asks for the administrator's and the encoders' logins.
  void AskLogins();
  /// `dir` taken from the start directory when it is relative.
  std::string AbsoluteDir(const std::string& dir) const;
  /// True and `problem` when DefInstallPath can't be the install directory.
  bool InstallDirProblem(std::string* problem) const;
  /// Everything that can fail without touching the disk; stops on the first.
  void CheckBeforeChanges();
  /// Stops when the distribution won't fit into the install directory.
  void CheckFreeSpace();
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
  /// installer aimed at it stops before it changes anything there.
  bool LockInstallDir(std::string* err);
  /// Makes the install directory, keeps backups and plans the copy.
  void BeginTransaction();
  /// Copies the distribution into the install directory.
  void CopyDistribution();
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

  ServerInstaller* inst_;
  ConsoleUI* ui_;
  SetupLog log_;
  std::string logPath_;                     ///< --log FILE as given; empty for no log
  int ownErrors_ = 0;                       ///< mistakes in this program's own options
  std::string startDir_;                    ///< where the image was started, absolute
  std::vector<DistEntry> dist_;             ///< what the copy writes
  std::unique_ptr<InstallTransaction> tx_;  ///< from the first change until commit
  bool replacedEarlier_ = false;            ///< the install directory held an earlier installation
};

void Setup::Exit(int status) {
  // The clean-up would also remove <install directory>/Bin/setup: a run that
  // did not install leaves the install directory alone.
  if (status != 0) inst_->DefInstallPath.Reset();
  inst_->CleanUpAndExit(status, ui_);
  std::exit(status);  // not reached: the clean-up ends the process
}

void Setup::ShowError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (Quiet()) {
    std::vfprintf(stderr, format, args);
  } else {
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    ui_->ShowErrorMessage("%s", text.c_str());
  }
  va_end(args);
}

void Setup::Fail(const std::string& message) {
  StopSignalsBlocked blocked;
  ui_->StopPrintingDots();
  log_.Line("error: " + message);
  std::string undone;
  if (tx_) {
    std::string err;
    const std::string dir = Dir();
    if (tx_->Rollback(&err)) {
      undone = replacedEarlier_ ? "The earlier installation in " + dir + " was restored.\n"
                                : "Everything this run created in " + dir + " was removed.\n";
    } else {
      undone = "Not everything could be undone: " + err + "\n";
    }
    tx_.reset();
  }
  ShowError("Error: %s\n", message.c_str());
  if (!undone.empty()) ShowError("%s", undone.c_str());
  ShowError(undone.empty() ? "Installation not completed; nothing was changed.\n"
                           : "Installation not completed.\n");
  ui_->FlushOutput();
  log_.Line(undone.empty() ? "nothing was changed" : undone.substr(0, undone.size() - 1));
  log_.Line("status: not completed, exit 1");
  Exit(kStatusFailed);
}

void Setup::Checkpoint() {
  const int sig = g_stopSignal;
  if (sig != 0) Fail(std::string("stopped by signal ") + strsignal(sig));
}

void Setup::Step(const char* name) {
  log_.Line(std::string("step: ") + name);
  const char* pause = std::getenv(kPauseVariable);
  if (pause != nullptr && std::strcmp(pause, name) == 0) raise(SIGSTOP);
  Checkpoint();
}

std::vector<const char*> Setup::TakeOwnOptions(int argc, char** argv) {
  std::vector<const char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], kLogOption) == 0) {
      if (HasValue(i, argc, argv)) {
        logPath_ = argv[++i];
      } else {
        ++ownErrors_;  // told once the run knows whether it is silent
      }
      continue;
    }
    args.push_back(argv[i]);
  }
  return args;
}

void Setup::ApplyCommandLine(const std::vector<const char*>& args) {
  // The config file is read where "-cfg" stands; these options win over its
  // keys wherever they stand.
  const int argc = static_cast<int>(args.size());
  for (int i = 0; i < argc; ++i) {
    if (IsOneOf(args[i], kSilentSpellings)) {
      inst_->SilentInstall = 1;
      inst_->NonInteractiveInstall = 1;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const char* arg = args[i];
    if (IsOneOf(arg, kProgressSpellings)) inst_->NonInteractiveInstall = 1;
    if (IsOneOf(arg, kNoBackupSpellings)) inst_->BackupOldFilesFlag = 0;
    const bool dest = IsOneOf(arg, kDestinationSpellings);
    if ((dest || IsOneOf(arg, kConfigSpellings)) && HasValue(i, argc, args.data())) {
      ++i;
      if (dest) inst_->DefInstallPath = args[i];
    }
  }
  // A config file's SilentInstall means no questions either.
  if (inst_->SilentInstall != 0) inst_->NonInteractiveInstall = 1;
}

bool Setup::AcceptLicense() {
  char* text = inst_->ExtractLicenseText(kLicenseFile);
  if (text == nullptr) Fail(std::string("no licence agreement found in ") + kLicenseFile);
  ui_->DisplayText(text);
  delete[] text;
  for (;;) {
    char* answer = ui_->PromptForItem(
        "\nDo you accept the terms of the licence agreement? (yes/no)", "no", nullptr, nullptr);
    if (answer == nullptr) return false;  // an empty answer or end of input: no
    bool yes = strcasecmp(answer, "yes") == 0 || strcasecmp(answer, "y") == 0;
    bool no = strcasecmp(answer, "no") == 0 || strcasecmp(answer, "n") == 0;
    delete[] answer;
    if (yes) return true;
    if (no) return false;
    ui_->ShowErrorMessage("Please answer yes or no.\n");
  }
}

void Setup::AskInstallDir() {
  for (;;) {
    const char* current = Dir();
    ui_->PromptForItem("\nInstall directory", current != nullptr ? current : "",
                       &inst_->DefInstallPath, nullptr);
    if (!inst_->DefInstallPath.IsNonEmpty()) {
      ui_->ShowErrorMessage("An install directory is required.\n");
    } else {
      inst_->DefInstallPath = AbsoluteDir(Dir()).c_str();
      std::string problem;
      if (!InstallDirProblem(&problem)) return;
      ui_->ShowErrorMessage("%s; try again.\n", problem.c_str());
    }
    if (std::feof(stdin)) Fail("end of input while asking for the install directory");
  }
}

void Setup::AskPorts() {
  ui_->ShowMessage("\nThe server listens on six ports. Press [Enter] to keep a default.\n");
  for (PortIndex index : kPortOrder) {
    for (;;) {
      std::string current = std::to_string(inst_->GetInstPort(index));
      std::string prompt = std::string(g_pPortNames[index]) + " port";
      char* answer = ui_->PromptForItem(prompt.c_str(), current.c_str(), nullptr, nullptr);
      if (answer == nullptr && std::feof(stdin)) Fail("end of input while asking for the ports");
      std::string text = answer != nullptr ? answer : current;
      delete[] answer;

      int port = 0;
      const char* owner = nullptr;
      if (!ServerInstaller::ValidPort(text.c_str(), port)) {
        ui_->ShowErrorMessage("'%s' is not a port number (1 to 65535); try again.\n", text.c_str());
      } else if (inst_->CheckDupePort(port, index, owner)) {
        ui_->ShowErrorMessage("Port %d is already used for %s; try again.\n", port, owner);
      } else if (inst_->PortInUse(port)) {
        ui_->ShowErrorMessage("Port %d is in use on this machine; try again.\n", port);
      } else {
        inst_->SetInstPort(index, port);
        break;
      }
    }
  }
}

void Setup::CheckGivenPorts() {
  // Without questions the ports come from the defaults and the installer
  // config file: they pass the checks a typed port passes.
  for (PortIndex index : kPortOrder) {
    const int port = inst_->GetInstPort(index);
    const std::string text = std::to_string(port);
    const std::string name = g_pPortNames[index];
    int parsed = 0;
    const char* owner = nullptr;
    if (!ServerInstaller::ValidPort(text.c_str(), parsed)) {
      // The config reader keeps -1 for a value that is not wholly a number.
      Fail(name + " port " + (port == -1 ? std::string("given") : text) +
           " is not a port number (1 to 65535)");
    }
    if (inst_->CheckDupePort(port, index, owner)) {
      Fail(name + " port " + text + " is already used for " + owner);
    }
    if (inst_->PortInUse(port)) Fail(name + " port " + text + " is in use on this machine");
    inst_->SetInstPort(index, port);
  }
}

void Setup::AskLogin(InstText* user, InstText* password, const char* preamble,
                     const char* userSetting, const char* passwordSetting, const char* who) {
  for (;;) {
    ui_->PromptForUsernamePassword(user, password, preamble);
    if (!user->IsNonEmpty() || !password->IsNonEmpty())
      Fail(std::string("no ") + who + " login was given");
    // A refused answer is asked for again, with the reason.
    char* problem = ServerInstaller::CheckSettingValue(userSetting, user->get());
    if (problem == nullptr)
      problem = ServerInstaller::CheckSettingValue(passwordSetting, password->get());
    if (problem == nullptr) return;
    ui_->ShowErrorMessage("%s; try again.\n", problem);
    delete[] problem;
    password->Reset();
    if (std::feof(stdin)) Fail(std::string("end of input while asking for the ") + who + " login");
  }
}

void Setup::AskLogins() {
  AskLogin(&inst_->AdminUserID, &inst_->AdminPassword,
           "\nThe administrator's login to the server:\n", "AdminUserID", "AdminPassword",
           "administrator");
  AskLogin(&inst_->EncoderUserID, &inst_->EncoderPassword,
           "\nThe live encoders' login to the server:\n", "EncoderUserID", "EncoderPassword",
           "encoder");
}

std::string Setup::AbsoluteDir(const std::string& dir) const {
  // The installer runs inside the extraction directory, which goes away at
  // the end: a relative path is taken from where the image was started.
  if (dir.empty() || dir[0] == '/') return dir;
  return startDir_ + "/" + dir;
}

bool Setup::InstallDirProblem(std::string* problem) const {
  const std::string dir = Dir() != nullptr ? Dir() : "";
  std::string here;
  if (!servinst::CurrentDir(&here)) {
    *problem = "cannot read the working directory";
    return true;
  }
  *problem = installdir::Problem(dir, here);
  if (!problem->empty()) return true;
  char* unfit = ServerInstaller::CheckSettingValue("DefInstallPath", dir.c_str());
  if (unfit == nullptr) return false;
  *problem = unfit;
  delete[] unfit;
  return true;
}

void Setup::CheckBeforeChanges() {
  std::string problem;
  if (InstallDirProblem(&problem)) Fail(problem);
  char* unfit = inst_->CheckGeneratedValues();
  if (unfit != nullptr) {
    problem = unfit;
    delete[] unfit;
    Fail(problem);
  }
  CheckFreeSpace();
}

void Setup::ListDistribution(const std::string& rel, std::vector<DistEntry>* out) const {
  DIR* dir = opendir(rel.empty() ? "." : rel.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    const std::string path = rel.empty() ? name : rel + "/" + name;
    bool own = false;
    for (const char* f : kInstallerOwnFiles) own = own || path == f;
    if (own) continue;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    const bool isDir = S_ISDIR(st.st_mode);
    out->push_back({path, isDir});
    if (isDir) ListDistribution(path, out);
  }
}

void Setup::CheckFreeSpace() {
  // Nothing of an earlier installation is freed before the new one is in
  // place, so the whole distribution must fit beside it.
  unsigned long long bytes = kGeneratedBytes;
  unsigned long long entries = kGeneratedEntries + 1;
  for (const DistEntry& e : dist_) {
    struct stat st {};
    if (lstat(e.rel.c_str(), &st) == 0)
      bytes += static_cast<unsigned long long>(st.st_blocks) * 512;
    ++entries;
  }
  const std::string problem = installdir::RoomProblem(Dir(), bytes, entries);
  if (!problem.empty()) Fail(problem);
}

void Setup::Change(bool ok, const std::string& err) {
  if (!ok) Fail(err);
}

void Setup::Plan(const std::string& rel, bool dir) {
  // Each path the copy will write is either new (removed again on a
  // rollback) or an earlier one moved aside first; folders present in both
  // are merged and get their modes back.
  const std::string target = rel.empty() ? std::string(Dir()) : std::string(Dir()) + "/" + rel;
  struct stat st {};
  std::string err;
  if (lstat(target.c_str(), &st) != 0) {
    tx_->WillCreate(rel);
    return;
  }
  if (dir && S_ISDIR(st.st_mode)) {
    tx_->KeepMode(rel);
    return;
  }
  replacedEarlier_ = true;
  Change(tx_->PutAside(rel, &err), err);
  tx_->WillCreate(rel);
}

void Setup::InstallHandlers() {
  struct sigaction sa {};
  sa.sa_handler = NoteStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a wait for the copy returns to look at the flag
  for (int sig : kStopSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}

bool Setup::LockInstallDir(std::string* err) {
  const std::string dir = Dir();
  struct stat target {};
  struct stat start {};
  // The image holds a lock on the directory it was started in and hands it
  // on to this process: a second lock on the same directory would be refused.
  if (stat(dir.c_str(), &target) == 0 && stat(startDir_.c_str(), &start) == 0 &&
      target.st_dev == start.st_dev && target.st_ino == start.st_ino) {
    return true;
  }
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *err = "cannot open the install directory " + dir + " (" + std::strerror(errno) + ")";
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int lockErrno = errno;
    if (lockErrno == EWOULDBLOCK) {
      close(fd);
      *err = "another installation is running in " + dir;
      return false;
    }
    // A file system that can't lock directories: go on unlocked, as before.
    log_.Line("install directory not locked (" + std::string(std::strerror(lockErrno)) + ")");
    close(fd);
    return true;
  }
  log_.Line("locked " + dir);
  return true;  // the descriptor, and the lock with it, lives until the process ends
}

void Setup::BeginTransaction() {
  const std::string dir = Dir();
  log_.Line("installing into " + dir + (inst_->BackupOldFilesFlag ? " with" : " without") +
            " backups");
  tx_.reset(new InstallTransaction(dir, [this](const std::string& line) { log_.Line(line); }));
  // Any file of an installation found here makes this a reinstall.
  for (const char* name : kBackupNames) {
    if (access((dir + "/" + name).c_str(), F_OK) == 0) replacedEarlier_ = true;
  }
  std::string err;
  Step("directory");
  Change(tx_->MakeRoot(&err), err);
  Change(LockInstallDir(&err), err);
  Change(tx_->Begin(&err), err);
  Step("backup");
  if (inst_->BackupOldFilesFlag) {
    for (const char* name : kBackupNames) Change(tx_->Backup(name, &err), err);
  }
  Plan("", true);
  for (const DistEntry& e : dist_) {
    // Below a folder that is new, everything is new as well.
    const size_t slash = e.rel.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : e.rel.substr(0, slash);
    struct stat st {};
    if (!parent.empty() && lstat((dir + "/" + parent).c_str(), &st) != 0) continue;
    if (!parent.empty() && !S_ISDIR(st.st_mode)) continue;
    Plan(e.rel, e.dir);
  }
}

/// Runs `command` with /bin/sh in a process group of its own and waits for
/// it; a stop signal ends the whole group. `pauseStep` names the step at
/// which the command stops itself before it starts. The wait status, or -1.
int RunStoppable(const std::string& command, const char* pauseStep) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setpgid(0, 0);
    const char* pause = std::getenv(kPauseVariable);
    if (pause != nullptr && std::strcmp(pause, pauseStep) == 0) raise(SIGSTOP);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  bool stopped = false;
  for (;;) {
    if (g_stopSignal != 0 && !stopped) {
      // A stopped member gets the signal only once it is let go on.
      kill(-pid, SIGTERM);
      kill(-pid, SIGCONT);
      stopped = true;
    }
    // Polled, so that a signal coming just before the wait is seen soon.
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return stopped ? -1 : status;
    if (done < 0 && errno != EINTR) return -1;
    const struct timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);  // a signal cuts it short
  }
}

void Setup::CopyDistribution() {
  if (!Quiet()) {
    ui_->ShowMessage("Copying files to %s", Dir());
    ui_->FlushOutput();
    ui_->StartPrintingDots();
  }
  Step("copy");
  std::string command = "tar -cf -";
  for (const char* own : kInstallerOwnFiles) {
    command += " --exclude=" + servinst::ShellQuote((std::string("./") + own).c_str());
  }
  command += " . | (cd -- " + servinst::ShellQuote(Dir()) + " && tar -xof -)";
  log_.Line("step: copying");
  const int status = RunStoppable(command, "copying");
  if (!Quiet()) {
    ui_->StopPrintingDots();
    ui_->ShowMessage("\n");
  }
  Checkpoint();
  if (status != 0) Fail("copying the distribution failed");
  for (const DistEntry& e : dist_) log_.Line("copied " + std::string(Dir()) + "/" + e.rel);
}

void Setup::WriteConfigFile() {
  Step("config");
  const char* name = inst_->ServerConfigFileName.get();
  if (name == nullptr) name = "vxserver.cfg";
  std::string err;
  if (access((std::string(Dir()) + "/" + name).c_str(), F_OK) == 0) replacedEarlier_ = true;
  Change(tx_->PutAside(name, &err), err);
  tx_->WillCreate(name);
  const std::string path = std::string(Dir()) + "/" + name;
  if (inst_->CreateConfigFile(name) != 0 || access(path.c_str(), F_OK) != 0) {
    Fail("the server configuration file " + path + " was not written");
  }
  log_.Line("wrote " + path);
}

void Setup::WriteSltaScript() {
  Step("script");
  std::string err;
  Change(tx_->PutAside("Bin/slta.sh", &err), err);
  tx_->WillCreate("Bin/slta.sh");
  const std::string path = std::string(Dir()) + "/Bin/slta.sh";
  if (inst_->CreateSltaScript() != 0 || access(path.c_str(), X_OK) != 0) {
    Fail("the script " + path + " was not written");
  }
  log_.Line("wrote " + path);
}

void Setup::WritePasswordDatabases() {
  Step("passwords");
  const std::string dir = Dir();
  std::string err;
  for (const Database& db : kDatabases) {
    Plan(db.dir, true);
    for (const char* sub : kDatabaseSubdirs) Plan(std::string(db.dir) + "/" + sub, true);
    const char* user = db.admin ? inst_->AdminUserID.get() : inst_->EncoderUserID.get();
    Plan(std::string(db.dir) + "/users/" + user, false);
  }
  if (inst_->UpdatePasswordDatabases() != 0) Fail("the password databases were not written");
  for (const Database& db : kDatabases) {
    const char* user = db.admin ? inst_->AdminUserID.get() : inst_->EncoderUserID.get();
    log_.Line("wrote " + dir + "/" + db.dir + "/users/" + user);
  }
}

void Setup::WritePasswordNote(bool adminGiven, bool encoderGiven) {
  if (adminGiven && encoderGiven) return;
  Step("note");
  // Generated passwords are kept for the administrator only, never shown in a log.
  std::string err;
  Plan(kPasswordNote, false);
  const std::string note = std::string(Dir()) + "/" + kPasswordNote;
  FILE* out = servinst::CreateFreshFile(note.c_str(), 0600);
  if (out == nullptr) Fail("cannot write " + note + " (" + std::strerror(errno) + ")");
  if (!adminGiven) {
    std::fprintf(out, "Administrator %s password %s\n", inst_->AdminUserID.get(),
                 inst_->AdminPassword.get());
  }
  if (!encoderGiven) {
    std::fprintf(out, "Encoder %s password %s\n", inst_->EncoderUserID.get(),
                 inst_->EncoderPassword.get());
  }
  const bool written = std::fflush(out) == 0 && std::ferror(out) == 0;
  if (std::fclose(out) != 0 || !written) Fail("cannot write " + note);
  log_.Line("wrote " + note);
}

void Setup::Summary(bool generated) {
  if (Quiet()) return;
  ui_->ShowMessage("\nVireo Server installed in %s\n", Dir());
  ui_->ShowMessage("  Ports:");
  for (int i = 0; i < kPortCount; ++i) {
    ui_->ShowMessage(" %s %d", g_pPortNames[i], inst_->GetInstPort(i));
  }
  ui_->ShowMessage("\n  Administrator: %s\n  Encoder: %s\n", inst_->AdminUserID.get(),
                   inst_->EncoderUserID.get());
  if (generated) {
    ui_->ShowMessage("  Generated passwords are in %s/%s (readable by you only).\n", Dir(),
                     kPasswordNote);
  }
}

int Setup::Run(int argc, char** argv) {
  if (!servinst::StartDirectory(&startDir_)) startDir_ = "/";

  inst_->SetDefaults();
  std::vector<const char*> args = TakeOwnOptions(argc, argv);
  inst_->ParseCmdLine(static_cast<int>(args.size()), args.data());
  ApplyCommandLine(args);
  if (!logPath_.empty()) {
    std::string err;
    if (!log_.Open(AbsoluteDir(logPath_), &err)) {
      ShowError("Error: %s\n", err.c_str());
      Exit(kStatusFailed);
    }
  }
  log_.Line(std::string("setup started in ") + startDir_);
  if (ownErrors_ != 0 && !Quiet()) {
    ui_->ShowErrorMessage("Option: %s must take a filename!\n", kLogOption);
  }
  const int optionErrors = inst_->CmdLineErrorCount + ownErrors_;
  if (optionErrors != 0) {
    ui_->PrintUsage("installer", nullptr);
    ShowError("Error: %d option error(s) on the command line; nothing was changed.\n",
              optionErrors);
    log_.Line("error: option errors on the command line");
    log_.Line("status: not completed, exit 1");
    Exit(kStatusFailed);
  }

  const bool interactive = inst_->NonInteractiveInstall == 0;
  if (!Quiet()) ui_->ShowMessage("%s\n\n", ServerInstaller::VersionBanner());
  Step("checking");
  ListDistribution("", &dist_);
  if (interactive) {
    if (!AcceptLicense()) {
      ui_->ShowErrorMessage("\nThe licence agreement was not accepted; nothing was installed.\n");
      log_.Line("status: licence refused, exit 2");
      Exit(kStatusLicenseRefused);
    }
    AskInstallDir();
    AskPorts();
    AskLogins();
  } else {
    if (!inst_->AdminUserID.IsNonEmpty()) inst_->AdminUserID = "admin";
    if (!inst_->EncoderUserID.IsNonEmpty()) inst_->EncoderUserID = "encoder";
    inst_->DefInstallPath = AbsoluteDir(Dir() != nullptr ? Dir() : "").c_str();
    CheckGivenPorts();
  }
  const bool adminGiven = inst_->AdminPassword.IsSet();
  const bool encoderGiven = inst_->EncoderPassword.IsSet();
  inst_->GenerateRandomPasswords();
  CheckBeforeChanges();

  InstallHandlers();
  BeginTransaction();
  CopyDistribution();
  WriteConfigFile();
  WriteSltaScript();
  WritePasswordDatabases();
  WritePasswordNote(adminGiven, encoderGiven);
  Step("commit");
  {
    // A signal that came before this point still undoes the install.
    StopSignalsBlocked blocked;
    Checkpoint();
    std::string err;
    if (!tx_->Commit(&err)) log_.Line("warning: " + err);
    tx_.reset();
  }
  Summary(!adminGiven || !encoderGiven);
  log_.Line("status: installed in " + std::string(Dir()) + ", exit 0");
  inst_->CleanUpAndExit(0, ui_);
  return 0;  // not reached: the clean-up ends the process
}

}  // namespace

int main(int argc, char** argv) {
  srandom(static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(getpid()));
  ServerInstaller* inst = new ServerInstaller;  // lives until the process exits
  Setup setup(inst);
  return setup.Run(argc, argv);
}
