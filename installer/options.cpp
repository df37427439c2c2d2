// The installer's command line: its own options, taken out before the
// library's parser sees the rest, the overrides, and the log's header.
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

}  // namespace installer
