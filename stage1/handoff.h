// What the first stage holds while it runs and passes on to the second:
// the signal dispositions and the terminal the caller left, the signals that
// stop a run, and the second stage started inside the private extraction
// directory and waited for.
#ifndef SERVINST_STAGE1_HANDOFF_H
#define SERVINST_STAGE1_HANDOFF_H

#include <string>
#include <vector>

namespace servinst {

/// Notes how the caller left the signals the first stage handles, and the
/// terminal's settings. Call first, before anything changes a disposition.
void RecordCallerSignals();

/// From now on SIGINT, SIGTERM, SIGHUP and SIGQUIT (those the caller did not
/// ignore) no longer end the process: they are noted for StopSignal, and one
/// sent to this process alone is passed on to a running second stage.
void CatchStopSignals();

/// The stop signal that arrived since CatchStopSignals, or 0.
int StopSignal();

/// Ends the process as signal `sig` would have ended it uncaught; for a
/// signal that would leave a core, exits with 128 + `sig` instead.
[[noreturn]] void EndBySignal(int sig);

/// Gives standard input's terminal the settings it had when the first stage
/// started (nothing when it is no terminal).
void RestoreTerminal();

/// Gives the watched signals back the dispositions the caller left them
/// with; SIGCHLD too when `withChild` (only before an exec, since the stub
/// waits for its children with SIGCHLD at its default).
void RestoreCallerSignals(bool withChild);

/// How a second stage ended, or why none started.
struct SecondStageEnd {
  bool found = false;    ///< a candidate was present
  bool started = false;  ///< one was started; `status` or `signal` tells its end
  int status = 0;        ///< its exit status
  int signal = 0;        ///< the signal that ended it, else 0
  std::string reason;    ///< why none was started
};

/// Starts ./Bin/setup (or a script form) of the extraction directory open as
/// `dirFd`, as a child working in that directory, with the arguments `args`,
/// `lockFd` open across the exec, the caller's signal dispositions, and
/// SERVINST_START_DIR set to `startDir` (unset when empty); waits for it.
/// Fills `end`; a candidate that is a directory is skipped with a reason.
void RunSecondStageIn(int dirFd, const std::vector<char*>& args, int lockFd,
                      const std::string& startDir, SecondStageEnd* end);

}  // namespace servinst

#endif  // SERVINST_STAGE1_HANDOFF_H
