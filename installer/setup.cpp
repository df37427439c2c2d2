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
#include "servinstlib/install_dir.h"
#include "servinstlib/installer_options.h"
#include "servinstlib/layout.h"
#include "servinstlib/manifest.h"
#include "servinstlib/servinstlib.h"
#include "servinstlib/setup_log.h"
#include "servinstlib/transaction.h"
#include "servinstlib/upgrade.h"

namespace installer {
namespace {

/// Where generated passwords are written for the administrator (mode 0600).
constexpr const char kPasswordNote[] = "installer-passwords.txt";
/// The installation's layout, as the library writes it.
namespace layout = servinst::layout;
constexpr auto& kInstallerOwnFiles = layout::kInstallerOwnFiles;
constexpr auto& kBackupNames = layout::kBackupNames;
using Database = layout::PasswordDatabase;
constexpr auto& kDatabases = layout::kPasswordDatabases;
constexpr auto& kDatabaseSubdirs = layout::kDatabaseSubdirs;

/// Exit status of a run that did not complete.
constexpr int kStatusFailed = 1;

/// What the undo folders of the install transaction are called.
constexpr const char kUndoPrefix[] = ".setup-undo.";
/// Where the server writes while it runs: not part of the installation.
constexpr const char kServerLogs[] = "Logs";
/// Names a step at which the installer stops itself with SIGSTOP, so that a
/// test can act on an install caught at that point.
constexpr const char kPauseVariable[] = "VIREO_SETUP_PAUSE_AT";

/// The signal that asked this process to stop, 0 while none did.
volatile sig_atomic_t g_stopSignal = 0;
/// What every error of the copy begins with.
const std::string kCopyFailed = "copying the distribution failed: ";
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void NoteStopSignal(int sig) { g_stopSignal = sig; }

/// Blocks the stop signals for its lifetime.
class StopSignalsBlocked : public servinst::SignalsBlocked {
 public:
  StopSignalsBlocked() : SignalsBlocked(kStopSignals) {}
};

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

std::vector<const char*> Setup::TakeOwnOptions(int argc, char** argv) {
  // The option table tells this program's options from the library's; the
  // mistakes are told once the run knows whether it is silent.
  std::string err;
  servinst::ReadInstallerCommandLine(argc, argv, &cmdLine_, &err);
  ownErrors_ = static_cast<int>(cmdLine_.errors.size());
  const char* log = cmdLine_.Value(servinst::InstallerOption::kLog);
  logPath_ = log != nullptr ? log : "";
  if (cmdLine_.Has(servinst::InstallerOption::kStrict)) inst_->StrictConfig = 1;
  verifyInstall_ = cmdLine_.Has(servinst::InstallerOption::kVerifyInstall);
  reinstall_ = cmdLine_.Has(servinst::InstallerOption::kReinstall);
  return cmdLine_.libraryArgs;
}

void Setup::ApplyCommandLine(const std::vector<const char*>& args) {
  // The config file is read where "-cfg" stands; -d, -nb, -s and -p win
  // over its keys wherever they stand.
  inst_->ApplyCommandLineOverrides(static_cast<int>(args.size()), args.data());
  // A config file's SilentInstall means no questions either.
  if (inst_->SilentInstall != 0) inst_->NonInteractiveInstall = 1;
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

void Setup::Change(bool ok, const std::string& err) {
  if (!ok) Fail(err);
}

void Setup::Plan(const std::string& rel, bool dir) {
  // Each path a step writes is either new (removed again on a rollback) or
  // an earlier one moved aside first; folders present in both are merged
  // and get their modes back. A link the administrator made to a folder
  // counts as that folder.
  const std::string target = rel.empty() ? std::string(Dir()) : std::string(Dir()) + "/" + rel;
  struct stat st {};
  std::string err;
  if (lstat(target.c_str(), &st) != 0) {
    Change(tx_->WillCreate(rel, &err), err);
    return;
  }
  struct stat followed {};
  if (dir && (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && stat(target.c_str(), &followed) == 0 &&
                                      S_ISDIR(followed.st_mode)))) {
    Change(tx_->KeepMode(rel, &err), err);
    return;
  }
  replacedEarlier_ = true;
  Change(tx_->PutAside(rel, &err), err);
  Change(tx_->WillCreate(rel, &err), err);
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
  installdir::LockHolder holder;
  lockFd_ = installdir::LockInstallDir(dir, &holder, err);
  if (lockFd_ >= 0) return true;
  if (holder.pid > 0) {
    if (holder.refusal == servinst::LockRefusal::kBusy) {
      *err += " (process " + std::to_string(holder.pid) +
              (holder.user.empty() ? "" : " of user " + holder.user) + ")";
    }
    // The running install's own log is its own: this run writes nothing there.
    if (!logPath_.empty() && servinst::ProcessHasOpen(holder.pid, AbsoluteDir(logPath_))) {
      log_.Off();
    }
  }
  return false;
}

void Setup::OpenLog() {
  if (logPath_.empty()) return;
  std::string err;
  if (!log_.Open(AbsoluteDir(logPath_), &err)) {
    log_.Off();
    Fail(err);
  }
}

void Setup::FinishInterrupted() {
  const std::string dir = Dir();
  InstallTransaction::Interrupted found;
  std::string err;
  if (!InstallTransaction::FinishInterrupted(
          dir, [this](const std::string& line) { log_.Line(line); }, &found, &err)) {
    Fail("an interrupted installation in " + dir + " cannot be rolled back: " + err +
         ". Its record of changes is in " + dir +
         "/.setup-undo.*/journal: put back what is named by hand, or remove that folder once " +
         dir + " is as it should be, then run the installer again");
  }
  if (found.committed > 0) log_.Line("finished the commit of an interrupted installation");
  if (found.rolledBack == 0) return;
  char date[64] = "";
  struct tm utc {};
  if (gmtime_r(&found.begun, &utc) != nullptr)
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &utc);
  const std::string said =
      "an interrupted installation was rolled back: " + dir + " is as it was before " + date;
  log_.Line(said);
  if (Quiet()) {
    std::fprintf(stderr, "%s\n", said.c_str());
  } else {
    ui_->ShowMessage("%s\n", said.c_str());
  }
}

void Setup::BeginTransaction() {
  const std::string dir = Dir();
  tx_.reset(new InstallTransaction(dir, [this](const std::string& line) { log_.Line(line); }));
  std::string err;
  Step("directory");
  Change(tx_->MakeRoot(&err), err);
  Change(LockInstallDir(&err), err);
  // Only now is the log this run's own: a run refused above leaves another
  // run's log as it is.
  OpenLog();
  log_.Line("locked " + dir);
  FinishInterrupted();
  Step("recovered");
  log_.Line("installing into " + dir + (inst_->BackupOldFilesFlag ? " with" : " without") +
            " backups");
  // Any file of an installation found here makes this a reinstall.
  for (const char* name : kBackupNames) {
    if (access((dir + "/" + name).c_str(), F_OK) == 0) replacedEarlier_ = true;
  }
  Change(tx_->Begin(&err), err);
  Step("backup");
  if (inst_->BackupOldFilesFlag) {
    for (const char* name : kBackupNames) {
      // A link the administrator made to a folder stays where it is: the
      // distribution's files go into its target, which is not moved away.
      const std::string path = dir + "/" + name;
      struct stat st {};
      struct stat followed {};
      if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
          stat(path.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode)) {
        log_.Line("kept the link " + path +
                  " without a backup: the distribution goes into its target");
        continue;
      }
      Change(tx_->Backup(name, &err), err);
    }
  }
}

namespace {

/// Copies the file `from` to the new file `to` with the mode and times of
/// `st`, by the kernel where it can (copy_file_range), else by reading and
/// writing. False and `err` on failure, or when a stop signal came in.
bool CopyFile(const std::string& from, const std::string& to, const struct stat& st,
              std::string* err) {
  const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    *err = "cannot read " + from + " (" + std::strerror(errno) + ")";
    return false;
  }
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    *err = "cannot create " + to + " (" + std::strerror(errno) + ")";
    close(in);
    return false;
  }
  bool kernel = true;
  bool ok = true;
  std::vector<char> buf;
  for (;;) {
    if (g_stopSignal != 0) {
      ok = false;
      *err = "stopped";
      break;
    }
    ssize_t n = -1;
    if (kernel) {
      n = copy_file_range(in, nullptr, out, nullptr, 8 << 20, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                    errno == EBADF)) {
        kernel = false;  // the offsets are where they were: go on by hand
        continue;
      }
    } else {
      if (buf.empty()) buf.resize(1 << 20);
      n = read(in, buf.data(), buf.size());
      if (n > 0 && !servinst::WriteAll(out, buf.data(), static_cast<size_t>(n))) n = -1;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      if (!ok) *err = "cannot copy " + from + " to " + to + " (" + std::strerror(errno) + ")";
      break;
    }
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (ok && (fchmod(out, st.st_mode & 07777) != 0 || futimens(out, times) != 0)) {
    ok = false;
    *err = "cannot set the mode of " + to + " (" + std::strerror(errno) + ")";
  }
  if (close(out) != 0 && ok) {
    ok = false;
    *err = "cannot write " + to + " (" + std::strerror(errno) + ")";
  }
  close(in);
  return ok;
}

}  // namespace

bool Setup::HoldsOwnFiles(const std::string& rel) const {
  for (const char* own : kInstallerOwnFiles) {
    if (std::strncmp(own, rel.c_str(), rel.size()) == 0 && own[rel.size()] == '/') return true;
  }
  return false;
}

void Setup::Place(const std::string& rel, bool planned) {
  Checkpoint();
  for (const char* own : kInstallerOwnFiles) {
    if (rel == own) return;  // the installer's own files stay in ./cvsetup
  }
  struct stat src {};
  if (lstat(rel.c_str(), &src) != 0)
    Fail(kCopyFailed + "cannot read " + rel + " (" + std::strerror(errno) + ")");
  if (!S_ISDIR(src.st_mode) && !S_ISREG(src.st_mode) && !S_ISLNK(src.st_mode)) {
    Fail(kCopyFailed + "the distribution holds " + rel +
         ", which is neither a file, a folder nor a link");
  }
  const std::string target = std::string(Dir()) + "/" + rel;
  const bool dir = S_ISDIR(src.st_mode);
  std::string err;
  if (!planned) {
    struct stat old {};
    struct stat followed {};
    const bool present = lstat(target.c_str(), &old) == 0;
    const bool oldDir = present && (S_ISDIR(old.st_mode) ||
                                    (S_ISLNK(old.st_mode) && stat(target.c_str(), &followed) == 0 &&
                                     S_ISDIR(followed.st_mode)));
    if (dir && oldDir) {
      // Merged: the distribution's entries go into the folder (or where the
      // administrator's link to a folder leads), which keeps its name.
      if (S_ISDIR(old.st_mode)) {
        Change(tx_->KeepMode(rel, &err), err);
        if (chmod(target.c_str(), src.st_mode & 07777) != 0) {
          Fail(kCopyFailed + "cannot set the mode of " + target + " (" + std::strerror(errno) +
               ")");
        }
      }
      PlaceChildren(rel, false);
      return;
    }
    if (present) {
      replacedEarlier_ = true;
      Change(tx_->PutAside(rel, &err), err);
    }
    Change(tx_->WillCreate(rel, &err), err);
  }
  // One rename moves a whole file or tree where both lie on one file system;
  // a folder holding the installer's own files is made and filled instead.
  if (!(dir && HoldsOwnFiles(rel))) {
    if (std::rename(rel.c_str(), target.c_str()) == 0) return;
    if (errno != EXDEV) {
      Fail(kCopyFailed + "cannot move " + rel + " to " + target + " (" + std::strerror(errno) +
           ")");
    }
  }
  if (dir) {
    // Private until it is full, then the archive's mode.
    if (mkdir(target.c_str(), 0700) != 0) {
      Fail(kCopyFailed + "cannot create " + target + " (" + std::strerror(errno) + ")");
    }
    PlaceChildren(rel, true);
    const struct timespec times[2] = {src.st_atim, src.st_mtim};
    if (chmod(target.c_str(), src.st_mode & 07777) != 0 ||
        utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      Fail(kCopyFailed + "cannot set the mode of " + target + " (" + std::strerror(errno) + ")");
    }
  } else if (S_ISLNK(src.st_mode)) {
    std::vector<char> link(static_cast<size_t>(src.st_size) + 2);
    const ssize_t n = readlink(rel.c_str(), link.data(), link.size());
    if (n < 0 || static_cast<size_t>(n) >= link.size() ||
        symlink(std::string(link.data(), static_cast<size_t>(n)).c_str(), target.c_str()) != 0) {
      Fail(kCopyFailed + "cannot copy the link " + rel + " to " + target + " (" +
           std::strerror(errno) + ")");
    }
  } else if (!CopyFile(rel, target, src, &err)) {
    Checkpoint();
    Fail(kCopyFailed + err);
  }
}

void Setup::PlaceChildren(const std::string& rel, bool planned) {
  DIR* dir = opendir(rel.empty() ? "." : rel.c_str());
  if (dir == nullptr) Fail(kCopyFailed + "cannot read " + rel + " (" + std::strerror(errno) + ")");
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i < names.size(); ++i) {
    Place(rel.empty() ? names[i] : rel + "/" + names[i], planned);
    // A test catches the installer here, part of the distribution in place.
    if (rel.empty() && i == 0) Step("copying");
  }
}

void Setup::CopyDistribution() {
  if (!Quiet()) {
    ui_->ShowMessage("Copying files to %s", Dir());
    ui_->FlushOutput();
    ui_->StartPrintingDots();
  }
  Step("copy");
  // Everything here was unpacked by this user's tar: an entry of anyone
  // else's appeared during the run and is never installed.
  std::vector<DistEntry> now;
  ListDistribution("", &now);
  for (const DistEntry& e : now) {
    struct stat st {};
    if (lstat(e.rel.c_str(), &st) == 0 && st.st_uid != geteuid()) {
      Fail(kCopyFailed + "./cvsetup/" + e.rel +
           " was not unpacked from the archive (it belongs to uid " + std::to_string(st.st_uid) +
           ")");
    }
  }
  PlaceChildren("", false);
  if (!Quiet()) {
    ui_->StopPrintingDots();
    ui_->ShowMessage("\n");
  }
  Checkpoint();
  for (const DistEntry& e : dist_) log_.Line("copied " + std::string(Dir()) + "/" + e.rel);
}

void Setup::WriteConfigFile() {
  Step("config");
  const char* name = inst_->ServerConfigFileName.get();
  if (name == nullptr) name = layout::kServerConfigFile;
  std::string err;
  if (access((std::string(Dir()) + "/" + name).c_str(), F_OK) == 0) replacedEarlier_ = true;
  Change(tx_->PutAside(name, &err), err);
  tx_->WillCreate(name);
  const std::string path = std::string(Dir()) + "/" + name;
  if (!inst_->WriteConfigFile(name, &err)) {
    Fail(err + "; the server configuration file " + path + " was not written");
  }
  log_.Line("wrote " + path);
}

void Setup::WriteSltaScript() {
  Step("script");
  std::string err;
  Change(tx_->PutAside(layout::kSltaScript, &err), err);
  tx_->WillCreate(layout::kSltaScript);
  const std::string path = std::string(Dir()) + "/" + layout::kSltaScript;
  if (!inst_->WriteSltaScript(&err)) Fail(err + "; the script " + path + " was not written");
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
  const std::string note = std::string(Dir()) + "/" + kPasswordNote;
  // A login whose earlier password was kept keeps its line of an earlier
  // note: the note is where the administrator finds a password made before.
  std::string earlierLines;
  const struct {
    bool kept;
    const char* prefix;
    const char* user;
  } keptLogins[] = {{kept_.adminKept && adminGiven, "Administrator ", inst_->AdminUserID.get()},
                    {kept_.encoderKept && encoderGiven, "Encoder ", inst_->EncoderUserID.get()}};
  if (FILE* earlier = std::fopen(note.c_str(), "re")) {
    char line[1024];
    while (std::fgets(line, sizeof line, earlier) != nullptr) {
      for (const auto& k : keptLogins) {
        const std::string start = std::string(k.prefix) + k.user + " password ";
        if (k.kept && std::strncmp(line, start.c_str(), start.size()) == 0) earlierLines += line;
      }
    }
    std::fclose(earlier);
  }
  Plan(kPasswordNote, false);
  FILE* out = servinst::CreateFreshFile(note.c_str(), 0600);
  if (out == nullptr) Fail("cannot write " + note + " (" + std::strerror(errno) + ")");
  std::fputs(earlierLines.c_str(), out);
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

/// True for what lies in an install directory without being part of the
/// installation: the undo folders, the ".old" copies and the server's logs.
bool NotInstalled(const std::string& rel) {
  if (rel.compare(0, sizeof kUndoPrefix - 1, kUndoPrefix) == 0 || rel == kServerLogs) return true;
  for (const char* name : kBackupNames) {
    if (rel == std::string(name) + ".old") return true;
  }
  return false;
}

/// True when `dir` holds an installer's lock file or undo folder.
bool Leftover(const std::string& dir) {
  struct stat st {};
  if (lstat((dir + "/" + installdir::kLockName).c_str(), &st) == 0) return true;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return true;
  bool found = false;
  while (struct dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, kUndoPrefix, sizeof kUndoPrefix - 1) == 0) found = true;
  }
  closedir(d);
  return found;
}

void Setup::VerifyInstall() {
  inst_->DefInstallPath = AbsoluteDir(Dir() != nullptr ? Dir() : "").c_str();
  const std::string dir = Dir();
  // Nothing in the install directory is touched, not even by the clean-up.
  inst_->DefInstallPath.Reset();
  manifest::Manifest m;
  manifest::Difference diff;
  std::string err;
  if (!manifest::Read(dir, &m, &err) || !manifest::Compare(dir, m, NotInstalled, &diff, &err)) {
    ShowError("Error: %s\n", err.c_str());
    log_.Line("error: " + err);
    AppendLog();
    log_.Line("status: failed");
    inst_->CleanUpAndExit(kStatusFailed, ui_);
  }
  // The listing is what was asked for: it is printed in a silent run too.
  const struct {
    const char* word;
    const std::vector<std::string>& paths;
  } lists[] = {{"changed", diff.changed}, {"added", diff.added}, {"removed", diff.removed}};
  for (const auto& list : lists) {
    for (const std::string& path : list.paths) {
      const std::string shown = manifest::Printable(path);
      std::printf("%s: %s\n", list.word, shown.c_str());
      log_.Line(std::string(list.word) + ": " + shown);
    }
  }
  const std::string what = m.product + " " + m.version + " installed " + m.date;
  const std::string verdict = diff.Empty()
                                  ? dir + " is as installed (" + what + ")"
                                  : dir + " differs from what was installed (" + what +
                                        "): " + std::to_string(diff.changed.size()) + " changed, " +
                                        std::to_string(diff.added.size()) + " added, " +
                                        std::to_string(diff.removed.size()) + " removed";
  std::printf("%s\n", verdict.c_str());
  std::fflush(stdout);
  log_.Line(verdict);
  AppendLog();
  log_.Line(diff.Empty() ? "status: verified" : "status: differs");
  inst_->CleanUpAndExit(diff.Empty() ? 0 : kStatusFailed, ui_);
  std::exit(kStatusFailed);  // not reached: the clean-up ends the process
}

void Setup::PrepareUpgrade() {
  // Read again only when the questions named other logins: what was kept
  // for the same ones stays kept.
  const std::string users = std::string(inst_->AdminUserID.IsSet() ? inst_->AdminUserID : "") +
                            "\n" + (inst_->EncoderUserID.IsSet() ? inst_->EncoderUserID : "");
  if (!earlierRead_ || earlierUsers_ != users) {
    earlierRead_ = true;
    earlierUsers_ = users;
    ReadEarlierInstallation();
  }
  if (!earlier_.Present()) return;
  SkipIfUnchanged();
  CheckRunningServer();
}

void Setup::ReadEarlierInstallation() {
  earlier_.Read(*inst_);
  if (!earlier_.Present()) return;
  log_.Line("an earlier installation is in " + std::string(Dir()) +
            (earlier_.HasManifest()
                 ? " (" + earlier_.Manifest().product + " " + earlier_.Manifest().version +
                       ", installed " + earlier_.Manifest().date + ")"
                 : " (no manifest)"));
  // The Admin port's default is drawn at random: an earlier installation's
  // port stays unless this run is given one.
  int port = 0;
  const char* earlierAdminPort =
      earlier_.ConfigValue(g_pPortNames[kAdminPort] + std::string("Port"));
  if (inst_->GetInstPort(kAdminPort) == defaultAdminPort_ && earlierAdminPort != nullptr &&
      ServerInstaller::ValidPort(earlierAdminPort, port)) {
    inst_->PortTable[kAdminPort].port = port;
  }
  kept_ = earlier_.KeepCredentials(inst_);
}

void Setup::SkipIfUnchanged() {
  if (reinstall_ || !earlier_.HasManifest()) return;
  const manifest::Manifest& m = earlier_.Manifest();
  if (m.product != ServerVersion::ProductName() || m.version != ServerVersion::VersionString())
    return;
  if (!inst_->AdminPassword.IsSet() || !inst_->EncoderPassword.IsSet()) return;
  for (const DistEntry& e : dist_) {
    if (!e.dir && m.Find(e.rel) == nullptr) return;
  }
  // What this run would write, each compared with what the manifest
  // recorded for it (for a file changed by hand: for its new version).
  std::vector<std::pair<std::string, std::string>> generated;
  const char* config = inst_->FormatConfigFile();
  const char* script = NewInstallerIQSltaScript::CreateScriptFile(Dir());
  if (config == nullptr || script == nullptr) return;
  generated.emplace_back(upgrade::GeneratedConfigFiles(*inst_)[0], config);
  generated.emplace_back("Bin/slta.sh", script);
  for (const upgrade::LoginEntry& e : earlier_.Entries()) {
    const bool admin = e.admin;
    const char* realm = e.realm == nullptr                       ? nullptr
                        : std::string(e.realm) == "EncoderRealm" ? inst_->EncoderRealm.get()
                                                                 : inst_->WMEncoderRealm.get();
    generated.emplace_back(
        e.rel, e.keep ? e.earlier.bytes
                      : upgrade::EntryLine(admin ? inst_->AdminUserID : inst_->EncoderUserID, realm,
                                           admin ? inst_->AdminPassword : inst_->EncoderPassword));
  }
  for (const auto& g : generated) {
    const std::string rel =
        earlier_.IsChangedByHand(g.first) ? upgrade::NewVersionName(g.first) : g.first;
    const manifest::Entry* recorded = m.Find(rel);
    if (recorded == nullptr || recorded->sha256 != manifest::DigestOfText(g.second)) return;
  }
  // An install running in the directory, or one that died there, holds or
  // left its lock file (and a dead one its undo folder): the full run below
  // then waits for it or finishes what it left; it is never "nothing changed".
  if (Leftover(Dir())) return;
  manifest::Difference diff;
  std::string err;
  if (!manifest::Compare(Dir(), m, NotInstalled, &diff, &err) || !diff.changed.empty() ||
      !diff.removed.empty()) {
    return;
  }
  const std::string message = std::string(ServerVersion::ProductName()) + " " +
                              ServerVersion::VersionString() + " is already installed in " + Dir() +
                              "; nothing changed";
  if (!Quiet()) ui_->ShowMessage("\n%s\n", message.c_str());
  log_.Line(message);
  AppendLog();
  log_.Line("status: unchanged");
  inst_->DefInstallPath.Reset();  // the clean-up leaves the install directory alone
  inst_->CleanUpAndExit(0, ui_);
}

void Setup::CheckRunningServer() {
  for (int i = 0; i < kPortCount; ++i) {
    const int port = inst_->GetInstPort(i);
    if (port > 0 && earlier_.UsesPort(port) && inst_->PortInUse(port)) {
      Fail("port " + std::to_string(port) + " is held, probably by the running " +
           ServerVersion::ProductName() + " in " + Dir() + ": stop it before upgrading");
    }
  }
}

void Setup::KeepAdministratorsFiles() {
  if (!earlier_.Present()) return;
  Step("keep");
  const std::string dir = Dir();
  std::string err;
  for (const upgrade::LoginEntry& e : earlier_.Entries()) {
    if (!e.keep) continue;
    Change(upgrade::WriteFound(dir, e.earlier, &err), err);
    log_.Line("kept the entry " + dir + "/" + e.rel);
  }
  for (const upgrade::FoundFile& f : earlier_.ChangedByHand()) {
    const std::string path = dir + "/" + f.rel;
    struct stat st {};
    const bool present = lstat(path.c_str(), &st) == 0;
    if (present && st.st_dev == f.dev && st.st_ino == f.ino) continue;  // this run left it alone
    if (present) {
      // This run wrote a new version: it goes beside the administrator's.
      const std::string fresh = upgrade::NewVersionName(f.rel);
      Change(tx_->PutAside(fresh, &err), err);
      tx_->WillCreate(fresh);
      if (std::rename(path.c_str(), (dir + "/" + fresh).c_str()) != 0) {
        Fail("cannot keep the new " + path + " as " + fresh + " (" + std::strerror(errno) + ")");
      }
      newVersions_.push_back(fresh);
      log_.Line(f.rel + " was changed by hand: kept it; the new version is " + dir + "/" + fresh);
    } else {
      tx_->WillCreate(f.rel);
      log_.Line(f.rel + " was changed by hand: kept it");
    }
    Change(upgrade::WriteFound(dir, f, &err), err);
  }
}

void Setup::WriteInstallManifest() {
  Step("manifest");
  const std::string dir = Dir();
  manifest::Manifest m;
  m.product = ServerVersion::ProductName();
  m.version = ServerVersion::VersionString();
  m.date = manifest::Now();
  std::string err;
  for (const DistEntry& e : dist_) {
    if (!e.dir) Change(m.Add(dir, e.rel, false, &err), err);
  }
  std::vector<std::string> generated = upgrade::GeneratedConfigFiles(*inst_);
  for (const upgrade::LoginEntry& e : earlier_.Entries()) generated.push_back(e.rel);
  for (const Database& db : kDatabases) {
    generated.push_back(std::string(db.dir) + "/users/" +
                        (db.admin ? inst_->AdminUserID.get() : inst_->EncoderUserID.get()));
  }
  generated.push_back(kPasswordNote);
  generated.insert(generated.end(), newVersions_.begin(), newVersions_.end());
  for (const std::string& rel : generated) {
    struct stat st {};
    if (lstat((dir + "/" + rel).c_str(), &st) != 0 || m.Find(rel) != nullptr) continue;
    Change(m.Add(dir, rel, earlier_.IsChangedByHand(rel), &err), err);
  }
  std::sort(m.entries.begin(), m.entries.end(),
            [](const manifest::Entry& a, const manifest::Entry& b) { return a.path < b.path; });
  Plan(manifest::kFolder, true);
  Plan(manifest::kFile, false);
  Change(manifest::Write(dir, m, &err), err);
  log_.Line("wrote " + dir + "/" + manifest::kFile);
}

void Setup::UpgradeSummary(bool adminGiven, bool encoderGiven) {
  std::string kept;
  std::string made;
  const struct {
    bool kept;
    bool made;
    const char* who;
    const char* user;
  } logins[] = {
      {kept_.adminKept, !adminGiven, "administrator", inst_->AdminUserID.get()},
      {kept_.encoderKept, !encoderGiven, "encoder", inst_->EncoderUserID.get()},
  };
  for (const auto& l : logins) {
    const std::string item = std::string(l.who) + " " + l.user;
    if (l.kept) kept += (kept.empty() ? "" : ", ") + item;
    if (!l.kept && l.made) made += (made.empty() ? "" : ", ") + item;
  }
  if (!kept.empty()) log_.Line("passwords kept: " + kept);
  if (!made.empty()) log_.Line("passwords made: " + made);
  if (Quiet()) return;
  if (!kept.empty())
    ui_->ShowMessage("  Passwords kept from the earlier installation: %s\n", kept.c_str());
  if (!made.empty()) ui_->ShowMessage("  New passwords made: %s\n", made.c_str());
  for (const upgrade::FoundFile& f : earlier_.ChangedByHand()) {
    const std::string fresh = upgrade::NewVersionName(f.rel);
    bool written = false;
    for (const std::string& n : newVersions_) written = written || n == fresh;
    if (written) {
      ui_->ShowMessage("  %s was changed by hand and is kept; the new version is %s/%s\n",
                       f.rel.c_str(), Dir(), fresh.c_str());
    } else {
      ui_->ShowMessage("  %s was changed by hand and is kept\n", f.rel.c_str());
    }
  }
}

std::string Setup::LogHeader(const std::vector<const char*>& args) {
  char date[64] = "";
  const std::time_t now = std::time(nullptr);
  struct tm utc {};
  if (gmtime_r(&now, &utc) != nullptr)
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &utc);
  std::string header = std::string("setup of ") + PackageInfo::VersionString() + " started " +
                       date + " in " + startDir_ + ", options:";
  // A password never reaches the log: an option that names one keeps its
  // name and its value is blanked, whether it stands after "=" or as the
  // next argument; so is the value of a Name=Value argument that names one.
  const auto namesPassword = [](const std::string& name) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("pass") != std::string::npos || lower.find("pw") != std::string::npos;
  };
  bool hideNext = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    const size_t eq = arg.find('=');
    const bool option = arg[0] == '-';
    // Each hidden value stays hidden in every later line, error lines too.
    if (hideNext && !option) {
      log_.Hide(arg);
      arg = "***";
    } else if (eq != std::string::npos && namesPassword(arg.substr(0, eq))) {
      log_.Hide(arg.substr(eq + 1));
      arg = arg.substr(0, eq + 1) + "***";
    } else if (option && eq == std::string::npos && namesPassword(arg)) {
      hideNext = true;
      header += " " + servinst::ShellQuote(arg.c_str());
      continue;
    }
    hideNext = false;
    header += " " + servinst::ShellQuote(arg.c_str());
  }
  return header;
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
