// The steps of an install over an earlier installation: what it keeps, the
// re-run that has nothing to do, the manifest and its check.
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
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/digest_list.h"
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
  std::vector<std::string> names;
  if (!servinst::ListDirNamesAt(dir, &names)) return true;
  for (const std::string& name : names) {
    if (name.compare(0, sizeof kUndoPrefix - 1, kUndoPrefix) == 0) return true;
  }
  return false;
}

}  // namespace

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

namespace {

/// The packer's digests of the distribution's files by path, read from the
/// unpacked tree; empty when the image carries no list or it can't be read
/// (the files are then all digested here).
std::map<std::string, servinst::DigestListEntry> PackedDigests(SetupLog* log) {
  std::map<std::string, servinst::DigestListEntry> byPath;
  const int fd = open(servinst::kDistDigestsFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return byPath;
  std::string text;
  const bool read = servinst::ReadAll(fd, &text);
  close(fd);
  std::vector<servinst::DigestListEntry> entries;
  std::string err;
  if (!read || !servinst::ParseDigestList(text, &entries, &err)) {
    log->Line(std::string("ignored the packed digests: ") + (read ? err : "unreadable"));
    return byPath;
  }
  for (servinst::DigestListEntry& e : entries) byPath[e.path] = std::move(e);
  return byPath;
}

}  // namespace

void Setup::WriteInstallManifest() {
  Step("manifest");
  const std::string dir = Dir();
  manifest::Manifest m;
  m.product = ServerVersion::ProductName();
  m.version = ServerVersion::VersionString();
  m.date = manifest::Now();
  std::string err;
  std::vector<std::string> generated = upgrade::GeneratedConfigFiles(*inst_);
  for (const upgrade::LoginEntry& e : earlier_.Entries()) generated.push_back(e.rel);
  for (const Database& db : kDatabases) {
    generated.push_back(std::string(db.dir) + "/users/" +
                        (db.admin ? inst_->AdminUserID.get() : inst_->EncoderUserID.get()));
  }
  generated.push_back(kPasswordNote);
  generated.insert(generated.end(), newVersions_.begin(), newVersions_.end());
  // The archive, list included, was checked against its digest before it
  // was unpacked into a folder only this user can write, so a listed file
  // that was copied with its size and mode unchanged needs no reading again;
  // a file the install writes itself is read whatever the list says.
  std::map<std::string, servinst::DigestListEntry> packed = PackedDigests(&log_);
  for (const std::string& rel : generated) packed.erase(rel);
  for (const DistEntry& e : dist_) {
    if (e.dir) continue;
    const auto found = packed.find(e.rel);
    struct stat st {};
    if (found != packed.end() && lstat((dir + "/" + e.rel).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == found->second.size &&
        (st.st_mode & 07777) == found->second.mode) {
      m.entries.push_back({manifest::Kind::kFile, found->second.mode, found->second.sha256, e.rel});
      continue;
    }
    Change(m.Add(dir, e.rel, false, &err), err);
  }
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

}  // namespace installer
