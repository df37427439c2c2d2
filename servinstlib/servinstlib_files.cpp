// The files a new installation needs: the server configuration file, the
// password databases and the Bin/slta.sh wrapper script.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "generators/newinstallerconfig.h"
#include "generators/newinstalleriqsltascript.h"
#include "generators/passwdtool.h"
#include "servinstlib/pathutil.h"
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
    if (!password->IsSet()) password->Adopt(PasswordTool::GenerateRandomPassword());
  }
}

int ServerInstaller::UpdatePasswordDatabases() {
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
  PasswordTool::AddPasswordFileEntry("adm_b_db", AdminUserID, AdminPassword, nullptr);
  PasswordTool::AddPasswordFileEntry("enc_r_db", EncoderUserID, EncoderPassword, EncoderRealm);
  PasswordTool::AddPasswordFileEntry("enc_w_db", EncoderUserID, EncoderPassword, WMEncoderRealm);
  PasswordTool::AddPasswordFileEntry("enc_b_db", EncoderUserID, EncoderPassword, nullptr);
  PasswordTool::AddPasswordFileEntry("cdi_b_db", AdminUserID, AdminPassword, nullptr);
  return inInstallDir.Return();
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
  switch (WriteNewFile(fileName, text, 0666, false)) {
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
