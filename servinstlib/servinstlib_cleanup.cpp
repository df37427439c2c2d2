// Backups of an earlier installation, clean-up of the extraction directory,
// shell commands and the licence-agreement text.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/pathutil.h"
#include "base/startdir.h"
#include "servinstlib/layout.h"
#include "servinstlib/servinstlib.h"

namespace {

const char kLicenseStart[] = "<LicenseText>";
const char kLicenseEnd[] = "</LicenseText>";
/// Only this much of a licence file is searched for the markers.
constexpr size_t kLicenseSearchBytes = 32768;

/// The paths that CleanUp removes, relative to the parent of the working
/// directory, as shell words. "--" keeps a path that begins with "-" from
/// being read as an option; an absent install directory removes only the
/// extraction directory.
std::string CleanUpTargets(const char* installDir) {
  std::string targets = std::string("-- ") + servinst::layout::kUnpackDir;
  if (installDir != nullptr) {
    targets += ' ';
    targets += servinst::ShellQuote(
        (std::string(installDir) + "/" + servinst::layout::kInstalledSetup).c_str());
  }
  return targets;
}

/// "../cvsetup" as seen from the working directory.
std::string UnpackDirFromInside() { return std::string("../") + servinst::layout::kUnpackDir; }

/// True when the working directory is the unpack folder "../cvsetup" itself
/// (same device and inode; a link of that name does not count), so the
/// clean-up removes only the tree this installer runs in.
bool InOwnUnpackDir() {
  struct stat here {};
  struct stat named {};
  return stat(".", &here) == 0 && lstat(UnpackDirFromInside().c_str(), &named) == 0 &&
         S_ISDIR(named.st_mode) && here.st_dev == named.st_dev && here.st_ino == named.st_ino;
}

}  // namespace

void ServerInstaller::BackupOldFiles() {
  servinst::DirSwitch inInstallDir(DefInstallPath);
  if (!inInstallDir.ok()) {
    const int err = errno;
    // A silent option on the command line sends it to standard error.
    if (SilentInstall == 0 && Console != nullptr) {
      ReportError("Error accessing directory %s (%s)\n",
                  DefInstallPath.IsSet() ? DefInstallPath.get() : "", std::strerror(err));
    }
    return;
  }
  for (const char* name : servinst::layout::kBackupNames) BackupIfPresent(name);
  inInstallDir.Return();
}

int ServerInstaller::BackupIfPresent(const char* name) {
  if (name == nullptr) {
    errno = EFAULT;
    return -1;
  }
  const std::string backup = std::string(name) + servinst::layout::kBackupSuffix;
  const std::string command = "rm -rf -- " + servinst::ShellQuote(backup.c_str()) + " 2>/dev/null";
  System(command.c_str());
  return std::rename(name, backup.c_str());
}

void ServerInstaller::CleanUp(const char* installDir) {
  // A host that runs anywhere but inside its own unpack folder has nothing
  // of its own to remove: a folder of that name beside it is someone else's.
  if (!InOwnUnpackDir()) return;
  const std::string targets = CleanUpTargets(installDir);
  System(("(cd ..; rm -rf " + targets + " 2> /dev/null); ").c_str());

  // Something may still hold the extraction directory; try once more later,
  // without waiting for it. Not when the first stage removes it once this
  // process ends: a removal by name two seconds on could hit the tree of a
  // run started meanwhile in the same place.
  struct stat st;
  if (!servinst::UnpackDirWatched() && stat(UnpackDirFromInside().c_str(), &st) == 0) {
    System(("(cd ..; sleep 2; rm -rf " + targets + " >/dev/null 2>&1) &").c_str());
  }
}

void ServerInstaller::CleanUpAndExit(int status, ConsoleUI* console) {
  // Outside its own unpack folder there is nothing to clean up, and nothing is said.
  const bool talk = SilentInstall == 0 && console != nullptr && InOwnUnpackDir();
  if (talk) {
    console->ShowMessage("Cleaning up installation files...");
    console->FlushOutput();
    console->StartPrintingDots();
  }
  CleanUp(DefInstallPath);
  if (talk) {
    console->StopPrintingDots();
    console->ShowMessage("\nDone.\n\n");
  }
  std::exit(status);
}

int ServerInstaller::System(const char* command) { return std::system(command); }

char* ServerInstaller::ExtractLicenseText(const char* path) {
  std::printf("extracting text from file %s\n", path != nullptr ? path : "");
  if (path == nullptr) return nullptr;
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return nullptr;

  std::string head(kLicenseSearchBytes, '\0');
  std::fread(&head[0], 1, kLicenseSearchBytes, file);
  std::fclose(file);
  // The bytes are searched as text: a zero byte ends what is searched.
  // (Everything behind the bytes read is zero as well.)
  head.resize(std::strlen(head.c_str()));

  const size_t start = head.find(kLicenseStart);
  const size_t end = head.find(kLicenseEnd);
  if (start == std::string::npos || end == std::string::npos) return nullptr;
  const size_t textStart = start + sizeof kLicenseStart - 1;
  if (end <= textStart) return nullptr;

  const size_t len = end - textStart;
  char* text = new char[len + 1];
  std::memcpy(text, head.data() + textStart, len);
  text[len] = '\0';
  return text;
}
