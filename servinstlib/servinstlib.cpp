// The installer object itself: construction, defaults, install directory and host name.
#include "servinstlib/servinstlib.h"

#include <unistd.h>

#include <new>
#include <string>

#include "base/pathutil.h"
#include "servinstlib/layout.h"

const char* const g_pPortNames[kPortCount] = {"Monitor", "RTSP", "LMA", "HTTP", "MMS", "Admin"};
const char* const g_szTmpDir = servinst::layout::kUnpackDirPath;

namespace {

/// Used in the realm names when the host name is unknown.
const char kDefaultRealmPrefix[] = "VireoServer";
/// Size of the host-name buffer; the name has at most one byte less.
constexpr size_t kHostNameSize = 1024;

/// Default ports of the slots that have a fixed one (the Admin port is drawn).
struct DefaultPort {
  PortIndex index;
  int port;
};
const DefaultPort kDefaultPorts[] = {
    {kMonitorPort, 9090}, {kRTSPPort, 554}, {kLMAPort, 7070}, {kHTTPPort, 80}, {kMMSPort, 1755},
};

/// The Admin port is drawn from [low, high).
constexpr int kAdminPortLow = 10000;
constexpr int kAdminPortHigh = 30000;

}  // namespace

ServerInstaller::ServerInstaller()
    : PortTable(new PortSlot[kPortCount]()),
      NonInteractiveInstall(0),
      SilentInstall(0),
      BackupOldFilesFlag(1),
      DebugInstall(0),
      Console(new ConsoleUI()),
      CmdLineErrorCount(0),
      StrictConfig(0) {}

ServerInstaller::~ServerInstaller() {
  delete Console;
  Console = nullptr;
  delete[] PortTable;
  PortTable = nullptr;
}

void ServerInstaller::SetDefaults() {
  const bool haveHost = GetLocalHostName(HostName) == 1 && HostName.IsNonEmpty();
  const std::string prefix = haveHost ? HostName.get() : kDefaultRealmPrefix;

  SetDefaultDir(DefInstallPath);

  for (const DefaultPort& d : kDefaultPorts) PortTable[d.index].port = d.port;
  // The Admin slot still holds its old port here, so the draw avoids the
  // five fixed ports (and the old Admin port, if any).
  PortTable[kAdminPort].port = RandomPort(kAdminPortLow, kAdminPortHigh);
  PortTable[kMonitorPort].selected = 1;

  ServerConfigFileName = servinst::layout::kServerConfigFile;
  DefaultConfigFileName = servinst::layout::kDefaultConfigFile;
  LoggingStyle = "5";

  struct Realm {
    InstText* setting;
    const char* suffix;
  };
  const Realm realms[] = {
      {&AdminRealm, ".AdminRealm"},           {&EncoderRealm, ".EncoderRealm"},
      {&RBSEncoderRealm, ".RBSEncoderRealm"}, {&WMEncoderRealm, ".WMEncoderRealm"},
      {&CDistRealm, ".CDistRealm"},           {&ContentRealm, ".ContentRealm"},
  };
  for (const Realm& r : realms) r.setting->Set((prefix + r.suffix).c_str());
}

void ServerInstaller::SetDefaultDir(InstText& dir) {
  // The working directory is read whatever its length; when it can't be read
  // at all the result is the empty text, as for a directory under the root.
  std::string cwd;
  if (!servinst::CurrentDir(&cwd)) cwd.clear();
  const size_t slash = cwd.rfind('/');
  dir.Set(slash == std::string::npos ? "" : cwd.substr(0, slash).c_str());
}

int ServerInstaller::GetLocalHostName(InstText& name) {
  char* buf = new (std::nothrow) char[kHostNameSize];
  if (buf == nullptr) {
    name.Reset();
    return 0;
  }
  buf[0] = '\0';
  name.Adopt(buf);
  const bool found = gethostname(buf, kHostNameSize) == 0;
  buf[kHostNameSize - 1] = '\0';
  if (!found) buf[0] = '\0';
  return found ? 1 : 0;
}
