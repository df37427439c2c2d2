// The steps that change the install directory: the lock, what an
// interrupted run left, the backups, the distribution put in place and the
// generated files, each recorded so that a failure undoes it.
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
#include "base/tree.h"
#include "generators/newinstalleriqsltascript.h"
#include "installer/setup.h"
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

void Setup::ListDistribution(const std::string& rel, std::vector<DistEntry>* out) const {
  std::vector<std::string> names;
  if (!servinst::ListDirNamesAt(rel.empty() ? "." : rel, &names)) return;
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
  std::vector<std::string> names;
  if (!servinst::ListDirNamesAt(rel.empty() ? "." : rel, &names)) {
    Fail(kCopyFailed + "cannot read " + rel + " (" + std::strerror(errno) + ")");
  }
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

}  // namespace installer
