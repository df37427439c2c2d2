// What the reference setup's own files share: the constants of a run and
// the stop-signal flag. Not installed: the library's headers are the API.
#ifndef SERVINST_INSTALLER_SETUP_INTERNAL_H
#define SERVINST_INSTALLER_SETUP_INTERNAL_H

#include <signal.h>

#include <string>

#include "base/pathutil.h"
#include "servinstlib/layout.h"

namespace installer {

/// Where generated passwords are written for the administrator (mode 0600).
inline constexpr char kPasswordNote[] = "installer-passwords.txt";
/// The installation's layout, as the library writes it.
namespace layout = servinst::layout;
inline constexpr auto& kInstallerOwnFiles = layout::kInstallerOwnFiles;
inline constexpr auto& kBackupNames = layout::kBackupNames;
using Database = layout::PasswordDatabase;
inline constexpr auto& kDatabases = layout::kPasswordDatabases;
inline constexpr auto& kDatabaseSubdirs = layout::kDatabaseSubdirs;

/// Exit status of a run that did not complete.
inline constexpr int kStatusFailed = 1;

/// What the undo folders of the install transaction are called.
inline constexpr char kUndoPrefix[] = ".setup-undo.";
/// Where the server writes while it runs: not part of the installation.
inline constexpr char kServerLogs[] = "Logs";
/// Names a step at which the installer stops itself with SIGSTOP, so that a
/// test can act on an install caught at that point.
inline constexpr char kPauseVariable[] = "VIREO_SETUP_PAUSE_AT";

/// The signal that asked this process to stop, 0 while none did.
extern volatile sig_atomic_t g_stopSignal;
/// What every error of the copy begins with.
inline const std::string kCopyFailed = "copying the distribution failed: ";
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

/// Blocks the stop signals for its lifetime.
class StopSignalsBlocked : public servinst::SignalsBlocked {
 public:
  StopSignalsBlocked() : SignalsBlocked(kStopSignals) {}
};

}  // namespace installer

#endif  // SERVINST_INSTALLER_SETUP_INTERNAL_H
