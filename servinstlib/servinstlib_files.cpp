// The files a new installation needs: the server configuration file, the
// password databases and the Bin/slta.sh wrapper script.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/pathutil.h"
#include "generators/newinstallerconfig.h"
#include "generators/newinstalleriqsltascript.h"
#include "generators/passwdtool.h"
#include "generators/valuecheck.h"
#include "servinstlib/layout.h"
#include "servinstlib/servinstlib.h"

namespace {

/// The longest configuration text the generator can hold.
constexpr int kMaxConfigChars = 63999;

namespace layout = servinst::layout;

/// Reports that the install directory can't be entered, `err` telling why,
/// and gives the result the caller returns: the message's length, or -1 when
/// nothing was shown. A silent run shows it on standard error, if at all.
int ReportNoInstallDir(ServerInstaller& installer, int err, bool evenWhenSilent) {
  if (installer.SilentInstall != 0 && !evenWhenSilent) return -1;
  const char* dir = installer.DefInstallPath.IsSet() ? installer.DefInstallPath.get() : "";
  return installer.ReportError("Error accessing directory %s (%s)\n", dir, std::strerror(err));
}

/// Shows why `value` can't be written as `setting` into the configuration
/// file and clears ServerConfigText; true when it can.
bool ReportUnfitValue(ServerInstaller& installer, const char* setting, const char* value,
                      std::string* why) {
  std::unique_ptr<char[]> problem(ServerInstaller::CheckSettingValue(setting, value));
  if (problem == nullptr) return true;
  *why = problem.get();
  installer.ReportError("Error composing the server configuration: %s\n", problem.get());
  installer.ServerConfigText.Reset();
  return false;
}

enum class WriteResult { kWritten, kNotCreated, kNotWritten };

/// Writes `text` into a new file at `path`. Whatever was at `path` is removed
/// first and the file is created exclusively, so a link found there is
/// replaced, never written through. The file gets `mode` less the umask, or
/// exactly `mode` when `exactMode` is set. On failure errno tells why and no
/// file is left behind.
WriteResult WriteNewFile(const char* path, const char* text, mode_t mode, bool exactMode) {
  int fd = servinst::CreateFresh(path, mode);
  if (fd < 0) return WriteResult::kNotCreated;
  bool ok =
      (!exactMode || fchmod(fd, mode) == 0) && servinst::WriteAll(fd, text, std::strlen(text));
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok) return WriteResult::kWritten;
  unlink(path);
  errno = err;
  return WriteResult::kNotWritten;
}

/// Where a write of a generated file stopped.
enum class Stop {
  kNone,          ///< written, and the working directory is back
  kUnfitValue,    ///< a value can't be written into the file; nothing entered
  kNoInstallDir,  ///< the install directory can't be entered
  kNotComposed,   ///< the text could not be composed
  kNotCreated,    ///< the file could not be created
  kNotWritten,    ///< the file could not be written whole (and was removed)
  kNotBack,       ///< written, but the old working directory can't be entered again
};

/// What one write of a generated file came to: for the pinned operations,
/// which keep their own results, and for the inner ones, which tell why.
struct WriteOutcome {
  Stop stop = Stop::kNone;
  int errnum = 0;   ///< errno of the failed step
  int back = 0;     ///< result of changing back (0 or -1)
  std::string why;  ///< the failure in words, without the file's path
};

/// The install directory as text for messages.
const char* DirText(const ServerInstaller& installer) {
  return installer.DefInstallPath.IsSet() ? installer.DefInstallPath.get() : "";
}

/// The inner operations' error text for `outcome` of writing `file` (a
/// path relative to the install directory).
std::string Describe(const ServerInstaller& installer, const WriteOutcome& outcome,
                     const char* file) {
  const std::string dir = DirText(installer);
  const std::string path = (file[0] == '/' ? std::string() : dir + "/") + file;
  const std::string sys =
      outcome.errnum != 0 ? std::string(" (") + std::strerror(outcome.errnum) + ")" : "";
  switch (outcome.stop) {
    case Stop::kNone:
      return std::string();
    case Stop::kUnfitValue:
      return std::string("cannot write ") + file + ": " + outcome.why;
    case Stop::kNoInstallDir:
      return "cannot enter the install directory " + dir + sys;
    case Stop::kNotComposed:
      return "cannot compose " + path + (outcome.why.empty() ? "" : ": " + outcome.why);
    case Stop::kNotCreated:
      return "cannot create " + path + sys;
    case Stop::kNotWritten:
      return "cannot write " + path + sys;
    case Stop::kNotBack:
      return path + " was written, but the working directory could not be entered again" + sys;
  }
  return std::string();
}

/// Writes `text` to `path` as WriteNewFile does, then changes back out of the
/// install directory; the first step that fails is recorded in `o`.
void WriteAndReturn(const char* path, const char* text, mode_t mode, bool exactMode,
                    servinst::DirSwitch* inInstallDir, WriteOutcome* o) {
  switch (WriteNewFile(path, text, mode, exactMode)) {
    case WriteResult::kWritten:
      break;
    case WriteResult::kNotCreated:
      o->stop = Stop::kNotCreated;
      o->errnum = errno;
      break;
    case WriteResult::kNotWritten:
      o->stop = Stop::kNotWritten;
      o->errnum = errno;
      break;
  }
  o->back = inInstallDir->Return();
  if (o->back != 0 && o->stop == Stop::kNone) {
    o->stop = Stop::kNotBack;
    o->errnum = errno;
  }
}

/// Writes the configuration text into `fileName` inside the install
/// directory; shows nothing but what FormatConfigFile shows.
WriteOutcome WriteConfigText(ServerInstaller& installer, const char* fileName) {
  WriteOutcome o;
  servinst::DirSwitch inInstallDir(installer.DefInstallPath);
  if (!inInstallDir.ok()) {
    o.stop = Stop::kNoInstallDir;
    o.errnum = errno;
    return o;
  }
  // FormatConfigFile has said why when it gives no text.
  const char* text = installer.FormatConfigFile();
  if (text == nullptr) {
    o.stop = Stop::kNotComposed;
    o.why = installer.LastComposeError();
    o.back = inInstallDir.Return();
    return o;
  }
  // The file holds the administrator's password: only the owner may read it.
  WriteAndReturn(fileName, text, 0600, false, &inInstallDir, &o);
  return o;
}

/// Writes Bin/slta.sh inside the install directory; shows nothing.
WriteOutcome WriteSltaText(ServerInstaller& installer) {
  WriteOutcome o;
  // A line break or other control character can't be written into a line of
  // the script so that the shell reads it back.
  if (const char* bad = servinst::FindControlChar(installer.DefInstallPath)) {
    o.stop = Stop::kUnfitValue;
    o.why = "DefInstallPath holds " + servinst::DescribeChar(*bad);
    return o;
  }
  servinst::DirSwitch inInstallDir(installer.DefInstallPath);
  if (!inInstallDir.ok()) {
    o.stop = Stop::kNoInstallDir;
    o.errnum = errno;
    return o;
  }
  const char* text = NewInstallerIQSltaScript::CreateScriptFile(installer.DefInstallPath);
  if (text == nullptr) {
    // The directory was just entered, so it is shorter than PATH_MAX and the
    // script fits; this only honours the generator's contract.
    o.stop = Stop::kNotComposed;
    o.back = inInstallDir.Return();
    return o;
  }
  WriteAndReturn(layout::kSltaScript, text, 0755, true, &inInstallDir, &o);
  return o;
}

/// What writing the password databases came to.
struct DatabaseOutcome {
  std::string badUser;  ///< "AdminUserID is not a valid user name: it ..." when one is refused
  bool entered = false;
  int errnum = 0;  ///< why the install directory could not be entered
  /// Each entry that could not be written: its path in the install directory and errno.
  std::vector<std::pair<std::string, int>> failed;
  int back = 0;  ///< result of changing back
};

/// Makes the databases' folders and writes their entries; shows nothing.
DatabaseOutcome WriteDatabases(ServerInstaller& installer) {
  DatabaseOutcome o;
  // A user name names a file: one that could leave its database is refused
  // before anything is made.
  for (const auto& user : {std::make_pair("AdminUserID", &installer.AdminUserID),
                           std::make_pair("EncoderUserID", &installer.EncoderUserID)}) {
    const char* reason = nullptr;
    if (!ServerInstaller::ValidUserName(user.second->get(), &reason)) {
      o.badUser = std::string(user.first) + " is not a valid user name: it " + reason;
      return o;
    }
  }
  servinst::DirSwitch inInstallDir(installer.DefInstallPath);
  if (!inInstallDir.ok()) {
    o.errnum = errno;
    return o;
  }
  o.entered = true;

  // Failures are ignored: a missing database directory just gets nothing,
  // and subdirectories made by an earlier run stay as they are.
  for (const layout::PasswordDatabase& db : layout::kPasswordDatabases) {
    for (const char* sub : layout::kDatabaseSubdirs) {
      const std::string path = std::string(db.dir) + "/" + sub;
      mkdir(path.c_str(), 0755);
    }
  }
  // Every entry is tried; one that fails makes the whole step fail.
  for (size_t index : layout::kPasswordEntryOrder) {
    const layout::PasswordDatabase& db = layout::kPasswordDatabases[index];
    const bool admin = db.admin;
    const char* user = admin ? installer.AdminUserID.get() : installer.EncoderUserID.get();
    const char* password = admin ? installer.AdminPassword.get() : installer.EncoderPassword.get();
    const char* realm = db.realm == layout::EntryRealm::kEncoderRealm ? installer.EncoderRealm.get()
                        : db.realm == layout::EntryRealm::kWMEncoderRealm
                            ? installer.WMEncoderRealm.get()
                            : nullptr;
    if (PasswordTool::AddPasswordFileEntry(db.dir, user, password, realm) != 0) {
      o.failed.emplace_back(std::string(db.dir) + "/" + layout::kDatabaseUsersDir + "/" + user,
                            errno);
    }
  }
  o.back = inInstallDir.Return();
  if (o.back != 0) o.errnum = errno;
  return o;
}

}  // namespace

void ServerInstaller::GenerateRandomPasswords() {
  for (InstText* password : {&AdminPassword, &EncoderPassword, &MonitorPassword}) {
    if (password->IsSet()) continue;
    password->Adopt(PasswordTool::GenerateRandomPassword());
    // A password left absent is refused by every step that writes it.
    if (!password->IsSet()) {
      ReportError("Error generating a random password (%s)\n", std::strerror(errno));
      return;
    }
  }
}

int ServerInstaller::UpdatePasswordDatabases() {
  const DatabaseOutcome o = WriteDatabases(*this);
  if (!o.badUser.empty()) {
    ReportError("Error writing the password databases: %s\n", o.badUser.c_str());
    return -1;
  }
  if (!o.entered) return ReportNoInstallDir(*this, o.errnum, true);
  for (const auto& f : o.failed) {
    ReportError("Error writing password file %s (%s)\n", f.first.c_str(), std::strerror(f.second));
  }
  return o.failed.empty() ? o.back : -1;
}

bool ServerInstaller::WritePasswordDatabases(std::string* err) {
  const DatabaseOutcome o = WriteDatabases(*this);
  std::string why;
  if (!o.badUser.empty()) {
    why = o.badUser;
  } else if (!o.entered) {
    why = std::string("cannot enter the install directory ") + DirText(*this) + " (" +
          std::strerror(o.errnum) + ")";
  } else if (!o.failed.empty()) {
    for (const auto& f : o.failed) {
      why += (why.empty() ? "cannot write " : "; cannot write ") + std::string(DirText(*this)) +
             "/" + f.first + " (" + std::strerror(f.second) + ")";
    }
  } else if (o.back != 0) {
    why = std::string("the working directory could not be entered again (") +
          std::strerror(o.errnum) + ")";
  }
  if (why.empty()) return true;
  if (err != nullptr) *err = why;
  return false;
}

const char* ServerInstaller::FormatConfigFile() {
  composeError_.clear();
  // The text settings the generator takes, the admin password standing for
  // both passwords of the file.
  const struct {
    const char* name;
    const InstText& text;
  } required[] = {
      {"AdminPassword", AdminPassword},
      {"LoggingStyle", LoggingStyle},
      {"AdminRealm", AdminRealm},
      {"EncoderRealm", EncoderRealm},
      {"RBSEncoderRealm", RBSEncoderRealm},
      {"WMEncoderRealm", WMEncoderRealm},
      {"CDistRealm", CDistRealm},
      {"ContentRealm", ContentRealm},
      {"HostName", HostName},
  };
  for (const auto& setting : required) {
    if (!setting.text.IsSet()) {
      composeError_ = std::string(setting.name) + " is not set";
      ReportError("Error composing the server configuration: %s\n", composeError_.c_str());
      ServerConfigText.Reset();
      return nullptr;
    }
  }
  // A value holding '"', '<', '>', '&' or a control character would change
  // the file's structure, not just its value.
  for (const auto& setting : required) {
    if (!ReportUnfitValue(*this, setting.name, setting.text, &composeError_)) return nullptr;
  }
  if (!ReportUnfitValue(*this, "DefInstallPath", DefInstallPath, &composeError_)) return nullptr;
  const char* text = NewInstallerConfig::CreateConfigFile(
      DefInstallPath, PortTable[kRTSPPort].port, PortTable[kLMAPort].port,
      PortTable[kHTTPPort].port, PortTable[kMMSPort].port, PortTable[kMonitorPort].port,
      PortTable[kAdminPort].port, AdminPassword, LoggingStyle, AdminRealm, EncoderRealm,
      RBSEncoderRealm, WMEncoderRealm, AdminPassword, CDistRealm, ContentRealm, HostName);
  if (text == nullptr) {
    composeError_ = "it would be longer than " + std::to_string(kMaxConfigChars) + " characters";
    ReportError("Error composing the server configuration: %s\n", composeError_.c_str());
    ServerConfigText.Reset();
    return nullptr;
  }
  // The new copy is made before the old one is released, so it never takes
  // the old one's place in memory.
  ServerConfigText = text;
  return ServerConfigText;
}

int ServerInstaller::CreateConfigFile(const char* fileName) {
  if (fileName == nullptr) fileName = "";
  const WriteOutcome o = WriteConfigText(*this, fileName);
  switch (o.stop) {
    case Stop::kNoInstallDir:
      return ReportNoInstallDir(*this, o.errnum, false);
    case Stop::kNotComposed:
    case Stop::kUnfitValue:
      return -1;
    case Stop::kNotCreated:
      ReportError("Error creating %s (%s)\n", fileName, std::strerror(o.errnum));
      break;
    case Stop::kNotWritten:
      ReportError("Error writing %s (%s)\n", fileName, std::strerror(o.errnum));
      break;
    case Stop::kNone:
    case Stop::kNotBack:
      break;
  }
  return o.back;
}

bool ServerInstaller::WriteConfigFile(const char* fileName, std::string* err) {
  if (fileName == nullptr || fileName[0] == '\0') {
    if (err != nullptr) *err = "no name was given for the server configuration file";
    return false;
  }
  const WriteOutcome o = WriteConfigText(*this, fileName);
  if (o.stop == Stop::kNone) return true;
  if (err != nullptr) *err = Describe(*this, o, fileName);
  return false;
}

int ServerInstaller::CreateSltaScript() {
  const WriteOutcome o = WriteSltaText(*this);
  switch (o.stop) {
    case Stop::kUnfitValue:
      ReportError("Error creating %s: %s\n", layout::kSltaScript, o.why.c_str());
      return -1;
    case Stop::kNoInstallDir:
      return ReportNoInstallDir(*this, o.errnum, false);
    case Stop::kNotComposed:
      return -1;
    case Stop::kNone:
    case Stop::kNotCreated:
    case Stop::kNotWritten:
    case Stop::kNotBack:
      // A missing Bin directory or a failed write leaves no script and no message.
      break;
  }
  return o.back;
}

bool ServerInstaller::WriteSltaScript(std::string* err) {
  const WriteOutcome o = WriteSltaText(*this);
  if (o.stop == Stop::kNone) return true;
  if (err != nullptr) *err = Describe(*this, o, layout::kSltaScript);
  return false;
}

const std::string& ServerInstaller::LastComposeError() const { return composeError_; }

int ServerInstaller::ReportError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n;
  if (SilentInstall != 0 || silentOption_ || Console == nullptr) {
    n = std::vfprintf(stderr, format, args);
  } else {
    // The console's operations take a format and its arguments, so the text
    // is made first and handed on whole.
    const std::string text = servinst::FormatText(format, args);
    n = Console->ShowErrorMessage("%s", text.c_str());
  }
  va_end(args);
  return n;
}
