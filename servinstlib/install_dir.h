// Checks of an install directory that touch nothing: where it really lies,
// whether it can be made and written, and whether a copy fits there.
#ifndef SERVINST_SERVINSTLIB_INSTALL_DIR_H
#define SERVINST_SERVINSTLIB_INSTALL_DIR_H

#include <sys/types.h>

#include <string>

#include "base/lock.h"

namespace installdir {

/// The lock file an installer creates in the install directory it works in.
constexpr const char kLockName[] = ".setup-lock";

/// Who holds a lock that was refused: the process (0 when unknown) and its
/// user's name (empty when unknown), among what base/lock.h tells.
using LockHolder = servinst::LockHolder;

/// Locks the existing folder `dir` for this process with the lock file
/// `dir`/.setup-lock (base/lock.h TakeLockFile: made by this process, mode
/// 0600, exclusively, never through a link; a leftover accepted only when it
/// is a plain file of this user's that no one else can open), waiting up to a
/// second for a lock held by a run that just ended. Returns the descriptor
/// that holds the lock (the caller owns it and passes it to UnlockInstallDir),
/// or -1 with `err`; `holder` says which process holds the lock, and whose,
/// when one does. When that is a run of this user's, `err` is "another
/// installation is running in DIR"; a lock file of another user's is refused
/// with its owner's and its holder's names.
int LockInstallDir(const std::string& dir, LockHolder* holder, std::string* err);

/// Removes the lock file of `dir` when it still is the file `fd` locks, and
/// closes `fd`, which LockInstallDir gave; does nothing for -1.
void UnlockInstallDir(const std::string& dir, int fd);

/// `path` made absolute from "/" with "." and ".." taken out, no slash
/// doubled or at the end ("/" for the root).
std::string Normalize(const std::string& path);

/// The absolute `path` as the kernel walks it: every link replaced by its
/// target (also one whose target is missing), ".." taken from where the walk
/// really is, the missing rest added as written. `existing` gets the deepest
/// level that exists; after 40 links the walk stops following them and
/// `existing` is the link it stopped at.
std::string Resolve(const std::string& path, std::string* existing);

/// Why `dir` can't be the install directory of an installer that runs in
/// `extractionDir` (removed at the end), as one line naming the reason: it is
/// not absolute, lies inside the extraction directory (links followed), lies
/// in /proc, /sys or /dev or on a kernel or network file system, passes
/// through a link to nothing, can't be created, is on a read-only or noexec
/// file system, or can't be written.
/// Empty when it can.
std::string Problem(const std::string& dir, const std::string& extractionDir);

/// Why `bytes` in `entries` files won't fit where `dir` would be made; empty
/// when they fit or the file system gives no figures.
std::string RoomProblem(const std::string& dir, unsigned long long bytes,
                        unsigned long long entries);

}  // namespace installdir

#endif  // SERVINST_SERVINSTLIB_INSTALL_DIR_H
