/*
 * Builds the installer's identity and help texts from ServerVersion. VersionString formats
 * "<product> <release> (<version>)" once and returns the same heap buffer on every later call.
 * CommandLineHelpString joins the option list and the config-file note into a new buffer of
 * kHelpSize bytes, which the caller frees.
 */
#include "base/package_info.h"

#include <cstdio>
#include <cstring>

#include "base/server_version.h"

namespace {

// The option list: the option column is 12 wide, descriptions start in column 41.
constexpr const char kOptionList[] =
    "-v          --version                   Print version number and exit\n"
    "-h          --help                      Print command-line help and exit\n"
    "-s          --silent                    Perform a silent install\n"
    "-p          --progress-only             Perform a non-interactive install\n"
    "-nb         --no-backup                 Don't backup files if reinstalling\n"
    "-d <dir>    --dest <dir>                Install to directory <dir>\n"
    "-cfg <file>                             Read Installer config file <file>\n";

constexpr const char kConfigNote[] =
    "\n"
    "Note: An Installer config file consists of a list of Name=Value pairs,\n"
    "one pair per line, which specify default values for various settings.\n"
    "The list of supported Names includes:\n"
    "    AdminPort={port}    AdminRealm={realm}   AdminPassword={passwd}\n"
    "    HTTPPort={port}     EncoderRealm={realm} EncoderPassword={passwd}\n"
    "    MonitorPort={port}  ContentRealm={realm} MonitorPassword={passwd}\n"
    "    RTSPPort={port}     AdminUserID={user}   DefInstallPath={path}\n"
    "    LMAPort={port}      EncoderUserID={user} LoggingStyle={style}\n"
    "    MMSPort={port}\n"
    "It can also specify several flags that control the installer's behavior,\n"
    "with values of 0 indicating false and 1 indicating true:\n"
    "    BackupOldFiles={0/1}   SilentInstall={0/1}\n";

constexpr size_t kHelpSize = 2048;
// Both lengths exclude the terminators, and the joined text also needs one NUL, so the sum must
// stay strictly below the buffer size.
static_assert(sizeof(kOptionList) - 1 + sizeof(kConfigNote) - 1 < kHelpSize,
              "help text must fit its buffer");

}  // namespace

const char* PackageInfo::Name() { return ServerVersion::ProductName(); }

const char* PackageInfo::VersionString() {
  // snprintf cuts the text off at 255 characters plus its NUL.
  static char* cached = nullptr;  // lives until the process ends
  if (cached == nullptr) {
    constexpr size_t kSize = 256;
    cached = new char[kSize];
    std::snprintf(cached, kSize, "%s %s (%s)", ServerVersion::ProductName(),
                  ServerVersion::ReleaseName(), ServerVersion::VersionString());
  }
  return cached;
}

char* PackageInfo::CommandLineHelpString() {
  char* help = new char[kHelpSize];
  // The copy includes the NUL, so strcat appends the note directly after the option list.
  std::memcpy(help, kOptionList, sizeof(kOptionList));
  std::strcat(help, kConfigNote);
  return help;
}
