// What the first stage holds while it runs and passes on to the second:
// the signal dispositions and the terminal the caller left, the signals that
// stop a run, the exec into the second stage inside the private extraction
// directory, and the watcher that removes that directory once it has ended.
#ifndef SERVINST_STAGE1_HANDOFF_H
#define SERVINST_STAGE1_HANDOFF_H

#include <string>
#include <vector>

namespace servinst {

/// Notes how the caller left the signals the first stage handles, and the
/// terminal's settings. Call first, before anything changes a disposition.
void RecordCallerSignals();

/// From now on SIGINT, SIGTERM, SIGHUP and SIGQUIT (those the caller did not
/// ignore) no longer end the process: they are noted for StopSignal.
void CatchStopSignals();

/// The stop signal that arrived since CatchStopSignals, or 0.
int StopSignal();

/// Ends the process as signal `sig` would have ended it uncaught; for a
/// signal that would leave a core, exits with 128 + `sig` instead.
[[noreturn]] void EndBySignal(int sig);

/// Gives the watched signals back the dispositions the caller left them
/// with; SIGCHLD too when `withChild` (only before an exec, since the stub
/// waits for its children with SIGCHLD at its default).
void RestoreCallerSignals(bool withChild);

/// Starts a watcher that outlives this process's program: once this process
/// has ended, whatever it runs by then, the watcher removes the extraction
/// directory `dirFd` (the entry `dirName` of `parentFd`, while it is still
/// that directory), then the lock file `lockName` there once no one holds its
/// lock, and gives standard input's terminal back its first settings when
/// they were left changed. It holds no other descriptor and no lock, and is
/// no child of this process. False, with the reason in `error`, when it
/// could not be started.
bool StartCleanUpWatcher(int parentFd, const char* dirName, int dirFd, const char* lockName,
                         std::string* error);

/// Why no second stage was started.
struct SecondStageFailure {
  bool found = false;  ///< a candidate was present
  std::string reason;  ///< why none could be started
};

/// Replaces this process with the second stage `name` (null or empty:
/// Bin/setup), or a script form of it (`name`.sh, .pl, .py), of the
/// extraction directory open as `dirFd`, working in that directory, with
/// `argv` (element 0 replaced), `lockFd` open across the exec, the caller's
/// signal dispositions, and SERVINST_START_DIR set to `startDir` (unset when
/// empty). A candidate that is a directory is passed over and never made
/// executable. Returns only when none was started, with the reasons in
/// `failure`; the working directory is then the extraction directory.
void ExecSecondStage(int dirFd, const char* name, int argc, char** argv, int lockFd,
                     const std::string& startDir, SecondStageFailure* failure);

}  // namespace servinst

#endif  // SERVINST_STAGE1_HANDOFF_H
