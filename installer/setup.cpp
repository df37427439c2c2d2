// The second-stage installer of the server distribution: started by the
// self-extracting image inside ./cvsetup with the image's command line, it
// asks its questions (or takes an installer config file), checks everything
// it can before it touches the disk, then copies the distribution into the
// install directory and writes the generated files as one transaction that a
// failure or a signal undoes.
#include "installer/setup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

#include "base/lock.h"
#include "base/package_info.h"
#include "base/pathutil.h"
#include "base/server_version.h"
#include "base/startdir.h"
#include "generators/newinstalleriqsltascript.h"
#include "installer/setup_internal.h"
#include "servinstlib/install_dir.h"
#include "servinstlib/installer_options.h"
#include "servinstlib/layout.h"
#include "servinstlib/manifest.h"
#include "servinstlib/servinstlib.h"
#include "servinstlib/setup_log.h"
#include "servinstlib/transaction.h"
#include "servinstlib/upgrade.h"

namespace installer {

volatile sig_atomic_t g_stopSignal = 0;

namespace {

extern "C" void NoteStopSignal(int sig) { g_stopSignal = sig; }

}  // namespace

void Setup::AppendLog() {
  // A run that never held its install directory appends to its log and
  // never empties it: the file may be another run's.
  if (!logPath_.empty() && !log_.IsOpen()) {
    std::string err;
    log_.Append(AbsoluteDir(logPath_), &err);
  }
}

void Setup::EndLog(int status) {
  AppendLog();
  log_.Line(status == 0 ? (replacedEarlier_ ? "status: upgraded" : "status: installed")
                        : "status: failed");
}

void Setup::Exit(int status) {
  // The clean-up would also remove <install directory>/Bin/setup: a run that
  // did not install leaves the install directory alone.
  if (lockFd_ >= 0) {
    installdir::UnlockInstallDir(Dir(), lockFd_);
    lockFd_ = -1;
  }
  EndLog(status);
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
    ui_->ShowErrorMessage("%s", servinst::FormatText(format, args).c_str());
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
    // Before its transaction began a run has changed nothing it must undo
    // (at most made the levels of a new install directory, removed again).
    const bool changed = tx_->Changed() || !tx_->AsideFolder().empty();
    // The lock file goes before the levels that hold it; the lock is kept
    // until everything else is undone.
    const auto unlock = [this, dir]() {
      installdir::UnlockInstallDir(dir, lockFd_);
      lockFd_ = -1;
    };
    if (tx_->Rollback(&err, unlock)) {
      if (changed) {
        undone = replacedEarlier_ ? "The earlier installation in " + dir + " was restored.\n"
                                  : "Everything this run created in " + dir + " was removed.\n";
      }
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
  log_.Line("not completed, exit 1");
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

void Setup::Change(bool ok, const std::string& err) {
  if (!ok) Fail(err);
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

int Setup::Run(int argc, char** argv) {
  if (!servinst::StartDirectory(&startDir_)) startDir_ = "/";

  inst_->SetDefaults();
  if (Dir() != nullptr) defaultDir_ = Dir();
  defaultAdminPort_ = inst_->GetInstPort(kAdminPort);
  std::vector<const char*> args = TakeOwnOptions(argc, argv);
  inst_->ParseCmdLine(static_cast<int>(args.size()), args.data());
  ApplyCommandLine(args);
  // The log is kept in memory until this run holds its install directory
  // (or ends without it): only then is the file known to be this run's.
  if (logPath_.empty()) log_.Off();
  log_.Line(LogHeader(args));
  // Each mistake is named on standard error and in the log. The library has
  // already named its own on standard error in a silent run, and shown its
  // fixed texts on standard output in any other.
  if (!Quiet()) {
    for (const std::string& option : cmdLine_.missingValue) {
      ui_->ShowErrorMessage("Option: %s must take a filename!\n", option.c_str());
    }
    ui_->FlushOutput();
  }
  for (const std::string& e : cmdLine_.errors) std::fprintf(stderr, "error: %s\n", e.c_str());
  for (const std::string& e : inst_->CmdLineErrors) {
    if (!Quiet()) std::fprintf(stderr, "error: %s\n", e.c_str());
  }
  for (const std::string& e : cmdLine_.errors) log_.Line("error: " + e);
  for (const std::string& e : inst_->CmdLineErrors) log_.Line("error: " + e);
  // Unknown or repeated config keys: warnings (already on standard error),
  // or errors that stop the run when --strict or StrictConfig asks so.
  const bool strict = inst_->StrictConfig != 0;
  for (const std::string& p : inst_->ConfigProblems) {
    log_.Line((strict ? "error: " : "warning: ") + p);
  }
  const int optionErrors = inst_->CmdLineErrorCount + ownErrors_;
  const int configErrors = strict ? static_cast<int>(inst_->ConfigProblems.size()) : 0;
  if (optionErrors != 0 || configErrors != 0) {
    // "nothing was changed" ends the last line only.
    if (configErrors != 0) {
      ShowError("Error: %d problem(s) in the installer config file%s\n", configErrors,
                optionErrors != 0 ? "." : "; nothing was changed.");
      log_.Line("error: problems in the installer config file");
    }
    if (optionErrors != 0) {
      ui_->PrintUsage("installer", nullptr);
      std::fprintf(stderr, "%s", servinst::InstallerOptionHelp().c_str());
      ShowError("Error: %d option error(s) on the command line; nothing was changed.\n",
                optionErrors);
      log_.Line("error: option errors on the command line");
    }
    log_.Line("not completed, exit 1");
    Exit(kStatusFailed);
  }
  if (verifyInstall_) VerifyInstall();

  const bool interactive = inst_->NonInteractiveInstall == 0;
  if (!Quiet()) ui_->ShowMessage("%s\n\n", ServerInstaller::VersionBanner());
  Step("checking");
  ListDistribution("", &dist_);
  // The user names an unattended run takes, shown as defaults when asked.
  if (!inst_->AdminUserID.IsNonEmpty()) inst_->AdminUserID = "admin";
  if (!inst_->EncoderUserID.IsNonEmpty()) inst_->EncoderUserID = "encoder";
  // A directory that was given is checked before anything is asked.
  const bool dirGiven = Dir() != nullptr && defaultDir_ != Dir();
  if (dirGiven || !interactive) CheckGivenDir(interactive);
  if (interactive) {
    AskQuestions();
  } else {
    PrepareUpgrade();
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
  KeepAdministratorsFiles();
  WritePasswordNote(adminGiven, encoderGiven);
  WriteInstallManifest();
  Step("commit");
  {
    // A signal that came before this point still undoes the install.
    StopSignalsBlocked blocked;
    Checkpoint();
    std::string err;
    if (!tx_->Commit(&err)) log_.Line("warning: " + err);
    tx_.reset();
    installdir::UnlockInstallDir(Dir(), lockFd_);
    lockFd_ = -1;
  }
  Summary(!adminGiven || !encoderGiven);
  UpgradeSummary(adminGiven, encoderGiven);
  log_.Line("installed in " + std::string(Dir()) + ", exit 0");
  EndLog(0);
  inst_->CleanUpAndExit(0, ui_);
  return 0;  // not reached: the clean-up ends the process
}

}  // namespace installer

int main(int argc, char** argv) {
  srandom(static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(getpid()));
  ServerInstaller* inst = new ServerInstaller;  // lives until the process exits
  installer::Setup setup(inst);
  return setup.Run(argc, argv);
}
