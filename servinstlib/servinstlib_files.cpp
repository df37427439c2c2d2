// The files a new installation needs: the server configuration file, the
// password databases and the Bin/slta.sh wrapper script.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/pathutil.h"
#include "generators/newinstallerconfig.h"
#include "generators/newinstalleriqsltascript.h"
#include "generators/passwdtool.h"
#include "generators/valuecheck.h"
#include "servinstlib/servinstlib.h"

namespace {

/// The longest configuration text the generator can hold.
constexpr int kMaxConfigChars = 63999;

/// The five password databases, in the order their directories are made.
const char* const kDatabases[] = {"adm_b_db", "enc_r_db", "enc_b_db", "enc_w_db", "cdi_b_db"};
/// The subdirectories of each database.
const char* const kDatabaseSubdirs[] = {"users", "guids", "logs", "redirect"};

/// Reports that the install directory can't be entered, `err` telling why,
/// and gives the result the caller returns: the message's length, or -1 when
/// nothing was shown.
int ReportNoInstallDir(ServerInstaller& installer, int err, bool evenWhenSilent) {
  if (installer.SilentInstall != 0 && !evenWhenSilent) return -1;
  const char* dir = installer.DefInstallPath.IsSet() ? installer.DefInstallPath.get() : "";
  return installer.Console->ShowErrorMessage("Error accessing directory %s (%s)\n", dir,
                                             std::strerror(err));
}

/// Shows why `value` can't be written as `setting` into the configuration
/// file and clears ServerConfigText; true when it can.
bool ReportUnfitValue(ServerInstaller& installer, const char* setting, const char* value) {
  std::unique_ptr<char[]> problem(ServerInstaller::CheckSettingValue(setting, value));
  if (problem == nullptr) return true;
  installer.Console->ShowErrorMessage("Error composing the server configuration: %s\n",
                                      problem.get());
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

}  // namespace

void ServerInstaller::GenerateRandomPasswords() {
  for (InstText* password : {&AdminPassword, &EncoderPassword, &MonitorPassword}) {
    if (password->IsSet()) continue;
    password->Adopt(PasswordTool::GenerateRandomPassword());
    // A password left absent is refused by every step that writes it.
    if (!password->IsSet()) {
      Console->ShowErrorMessage("Error generating a random password (%s)\n", std::strerror(errno));
      return;
    }
  }
}

int ServerInstaller::UpdatePasswordDatabases() {
  // A user name names a file: one that could leave its database is refused
  // before anything is made.
  for (const auto& user : {std::make_pair("AdminUserID", &AdminUserID),
                           std::make_pair("EncoderUserID", &EncoderUserID)}) {
    const char* reason = nullptr;
    if (!ValidUserName(user.second->get(), &reason)) {
      Console->ShowErrorMessage(
          "Error writing the password databases: %s is not a valid user name: it %s\n", user.first,
          reason);
      return -1;
    }
  }
  servinst::DirSwitch inInstallDir(DefInstallPath);
  if (!inInstallDir.ok()) return ReportNoInstallDir(*this, errno, true);

  // Failures are ignored: a missing database directory just gets nothing,
  // and subdirectories made by an earlier run stay as they are.
  for (const char* db : kDatabases) {
    for (const char* sub : kDatabaseSubdirs) {
      std::string path = std::string(db) + "/" + sub;
      mkdir(path.c_str(), 0755);
    }
  }
  const struct {
    const char* db;
    const char* user;
    const char* password;
    const char* realm;
  } entries[] = {
      {"adm_b_db", AdminUserID, AdminPassword, nullptr},
      {"enc_r_db", EncoderUserID, EncoderPassword, EncoderRealm},
      {"enc_w_db", EncoderUserID, EncoderPassword, WMEncoderRealm},
      {"enc_b_db", EncoderUserID, EncoderPassword, nullptr},
      {"cdi_b_db", AdminUserID, AdminPassword, nullptr},
  };
  // Every entry is tried; one that fails makes the whole step fail.
  bool allWritten = true;
  for (const auto& e : entries) {
    if (PasswordTool::AddPasswordFileEntry(e.db, e.user, e.password, e.realm) != 0) {
      Console->ShowErrorMessage("Error writing password file %s/users/%s (%s)\n", e.db, e.user,
                                std::strerror(errno));
      allWritten = false;
    }
  }
  const int back = inInstallDir.Return();
  return allWritten ? back : -1;
}

const char* ServerInstaller::FormatConfigFile() {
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
      Console->ShowErrorMessage("Error composing the server configuration: %s is not set\n",
                                setting.name);
      ServerConfigText.Reset();
      return nullptr;
    }
  }
  // A value holding '"', '<', '>', '&' or a control character would change
  // the file's structure, not just its value.
  for (const auto& setting : required) {
    if (!ReportUnfitValue(*this, setting.name, setting.text)) return nullptr;
  }
  if (!ReportUnfitValue(*this, "DefInstallPath", DefInstallPath)) return nullptr;
  const char* text = NewInstallerConfig::CreateConfigFile(
      DefInstallPath, PortTable[kRTSPPort].port, PortTable[kLMAPort].port,
      PortTable[kHTTPPort].port, PortTable[kMMSPort].port, PortTable[kMonitorPort].port,
      PortTable[kAdminPort].port, AdminPassword, LoggingStyle, AdminRealm, EncoderRealm,
      RBSEncoderRealm, WMEncoderRealm, AdminPassword, CDistRealm, ContentRealm, HostName);
  if (text == nullptr) {
    Console->ShowErrorMessage(
        "Error composing the server configuration: it would be longer than %d characters\n",
        kMaxConfigChars);
    ServerConfigText.Reset();
    return nullptr;
  }
  // The new copy is made before the old one is released, so it never takes
  // the old one's place in memory.
  ServerConfigText = text;
  return ServerConfigText;
}

int ServerInstaller::CreateConfigFile(const char* fileName) {
  servinst::DirSwitch inInstallDir(DefInstallPath);
  if (!inInstallDir.ok()) return ReportNoInstallDir(*this, errno, false);

  // FormatConfigFile has said why when it gives no text.
  const char* text = FormatConfigFile();
  if (text == nullptr) {
    inInstallDir.Return();
    return -1;
  }
  if (fileName == nullptr) fileName = "";
  // The file holds the administrator's password: only the owner may read it.
  switch (WriteNewFile(fileName, text, 0600, false)) {
    case WriteResult::kWritten:
      break;
    case WriteResult::kNotCreated:
      Console->ShowErrorMessage("Error creating %s (%s)\n", fileName, std::strerror(errno));
      break;
    case WriteResult::kNotWritten:
      Console->ShowErrorMessage("Error writing %s (%s)\n", fileName, std::strerror(errno));
      break;
  }
  return inInstallDir.Return();
}

int ServerInstaller::CreateSltaScript() {
  // A line break or other control character can't be written into a line of
  // the script so that the shell reads it back.
  if (const char* bad = servinst::FindControlChar(DefInstallPath)) {
    Console->ShowErrorMessage("Error creating Bin/slta.sh: DefInstallPath holds %s\n",
                              servinst::DescribeChar(*bad).c_str());
    return -1;
  }
  servinst::DirSwitch inInstallDir(DefInstallPath);
  if (!inInstallDir.ok()) return ReportNoInstallDir(*this, errno, false);

  const char* text = NewInstallerIQSltaScript::CreateScriptFile(DefInstallPath);
  if (text == nullptr) {
    // The directory was just entered, so it is shorter than PATH_MAX and the
    // script fits; this only honours the generator's contract.
    inInstallDir.Return();
    return -1;
  }
  // A missing Bin directory or a failed write leaves no script and no message.
  WriteNewFile("Bin/slta.sh", text, 0755, true);
  return inInstallDir.Return();
}
