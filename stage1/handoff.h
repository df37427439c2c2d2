// What the first stage holds while it runs and passes on to the second:
// the lock of the start directory, the signal dispositions the caller set,
// and the exec into the unpacked second stage.
#ifndef SERVINST_STAGE1_HANDOFF_H
#define SERVINST_STAGE1_HANDOFF_H

#include <string>

namespace servinst {

/// Takes the exclusive lock of an installation in the working directory:
/// on the directory itself, or where that can't be locked on the file
/// `fallbackName` (created if absent, never through a link). Returns the
/// locked descriptor (close-on-exec), or -1 with the reason in `error`;
/// `*busy` tells that another run holds the lock.
int LockStartDirectory(const char* fallbackName, bool* busy, std::string* error);

/// Notes how the caller left the signals the first stage cleans up after.
/// Call first, before anything changes a disposition.
void RecordCallerSignals();

/// Removes `path` (an absolute path, kept by the caller) if the process is
/// ended by a signal that the caller did not ignore.
void RemoveOnSignal(const char* path);

/// Removes the file named by RemoveOnSignal now and gives every signal back
/// the disposition the caller left it with.
void RemoveWatchedFile();

/// Gives the watched signals back the dispositions the caller left them
/// with; SIGCHLD too when `withChild` (only for the exec, since the stub
/// waits for its children with SIGCHLD at its default).
void RestoreCallerSignals(bool withChild);

/// Starts ./Bin/setup (or a script form) inside `dir` with `argv`, keeping
/// `lockFd` open across the exec. Returns only when no second stage was
/// started, with the reason in `reason`; `*found` is false when no candidate
/// was present at all.
void StartSecondStage(const char* dir, int argc, char** argv, int lockFd, bool* found,
                      std::string* reason);

}  // namespace servinst

#endif  // SERVINST_STAGE1_HANDOFF_H
