// The settings of an installer object as key/value texts, for comparing in
// tests and for the driver program to print.
#ifndef SERVINST_TESTS_SERVINSTLIB_INST_DUMP_H
#define SERVINST_TESTS_SERVINSTLIB_INST_DUMP_H

#include <map>
#include <string>

#include "servinstlib/servinstlib.h"

namespace insttest {

/// Text settings by name; "(absent)" for an absent one. Ports by their
/// config key as "port/selected". Flags by their config key.
inline std::map<std::string, std::string> Settings(const ServerInstaller& inst) {
  std::map<std::string, std::string> s;
  const struct {
    const char* key;
    const InstText* text;
  } texts[] = {
      {"AdminUserID", &inst.AdminUserID},
      {"AdminPassword", &inst.AdminPassword},
      {"AdminRealm", &inst.AdminRealm},
      {"EncoderUserID", &inst.EncoderUserID},
      {"EncoderPassword", &inst.EncoderPassword},
      {"EncoderRealm", &inst.EncoderRealm},
      {"RBSEncoderRealm", &inst.RBSEncoderRealm},
      {"WMEncoderRealm", &inst.WMEncoderRealm},
      {"CDistRealm", &inst.CDistRealm},
      {"ContentRealm", &inst.ContentRealm},
      {"MonitorPassword", &inst.MonitorPassword},
      {"ServerConfigFileName", &inst.ServerConfigFileName},
      {"DefaultConfigFileName", &inst.DefaultConfigFileName},
      {"InstallerConfigPath", &inst.InstallerConfigPath},
      {"LoggingStyle", &inst.LoggingStyle},
      {"HostName", &inst.HostName},
      {"DefInstallPath", &inst.DefInstallPath},
      {"ServerConfigText", &inst.ServerConfigText},
  };
  for (const auto& t : texts) s[t.key] = t.text->IsSet() ? t.text->get() : "(absent)";

  const char* const portKeys[kPortCount] = {"MonitorPort", "RTSPPort", "LMAPort",
                                            "HTTPPort",    "MMSPort",  "AdminPort"};
  for (int i = 0; i < kPortCount; ++i) {
    s[portKeys[i]] =
        std::to_string(inst.PortTable[i].port) + "/" + std::to_string(inst.PortTable[i].selected);
  }
  s["BackupOldFiles"] = std::to_string(inst.BackupOldFilesFlag);
  s["SilentInstall"] = std::to_string(inst.SilentInstall);
  s["NonInteractiveInstall"] = std::to_string(inst.NonInteractiveInstall);
  s["DebugInstall"] = std::to_string(inst.DebugInstall);
  return s;
}

}  // namespace insttest

#endif  // SERVINST_TESTS_SERVINSTLIB_INST_DUMP_H
