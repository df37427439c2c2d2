// Lock files that only the installing user can create or hold: one run per
// directory, told apart from another user's run by name. The first stage
// locks the directory it unpacks into with one, an installer its install
// directory; each words its own messages from what these calls report.
#ifndef SERVINST_BASE_LOCK_H
#define SERVINST_BASE_LOCK_H

#include <sys/types.h>

#include <string>

namespace servinst {

/// What kept a lock from being taken.
enum class LockRefusal {
  kNone,      ///< nothing: the lock was taken
  kBusy,      ///< another process holds the lock on the caller's own file
  kForeign,   ///< the lock file belongs to another user, held or not
  kNotPlain,  ///< something other than a plain file has the lock file's name
  kFailed,    ///< a system call failed, or the name kept being replaced
};

/// Who holds a lock, or owns a lock file, that could not be taken.
struct LockHolder {
  LockRefusal refusal = LockRefusal::kNone;
  pid_t pid = 0;          ///< the holding process when the system tells it, else 0
  bool uidKnown = false;  ///< `uid` could be read for `pid`
  uid_t uid = 0;          ///< the real user of `pid`
  std::string user;       ///< that user's name; empty when unknown
  uid_t owner = 0;        ///< the lock file's owner (kForeign)
  std::string ownerName;  ///< that user's name; empty when /etc/passwd has none
};

/// How TakeLockFile treats a lock that is held or can't be had.
struct LockFileOptions {
  /// What messages call the file (a full path, say); null: its name.
  const char* label = nullptr;
  /// Looks at a held lock, 50 ms apart, before it counts as held: a run
  /// killed a moment ago may hold it for a moment through a child.
  int busyTries = 1;
  /// On a file system that can't lock at all, hand out the file unlocked
  /// instead of failing.
  bool unlockedWhereUnsupported = false;
};

/// Takes the exclusive lock of the file `name` in the directory `dirFd`: a
/// file created there exclusively, owner-only whatever the umask, never
/// through a link; or a leftover plain file of the caller's own that only
/// its owner can open (one that others could open is removed and made
/// afresh). After locking it checks that the name still is the locked file,
/// and starts over when a run ending meanwhile removed it. Returns true with
/// the locked descriptor (close-on-exec) in `*lockFd`, owned by the caller
/// until ReleaseLockFile. Returns false with `holder->refusal` saying why and
/// a reason in `*err` that calls the file `options.label`: kBusy with the
/// holder's pid and user; kForeign with the owner and, when one holds it, the
/// holder; kNotPlain; kFailed. Nothing is left that the call made.
bool TakeLockFile(int dirFd, const char* name, const LockFileOptions& options, int* lockFd,
                  LockHolder* holder, std::string* err);

/// Takes the exclusive lock of the open file or directory `fd` without
/// waiting. True when taken (it lasts while the descriptor is open); false
/// with `holder->refusal` kBusy and the holder described when another
/// process holds it, or kFailed with the reason in `err`.
bool TryLock(int fd, LockHolder* holder, std::string* err);

/// Removes the lock file `name` from `dirFd` when it is still the file that
/// `lockFd` locks, then closes `lockFd`. False, with the reason in `err`,
/// when the name could not be removed; the descriptor is closed in any case.
bool ReleaseLockFile(int dirFd, const char* name, int lockFd, std::string* err);

/// Removes a leftover lock file `name` of the caller's own from `dirFd` once
/// no process holds it, looking `tries` times `pauseMs` apart. Leaves alone
/// what is not a plain file of the caller's, and a lock still held after the
/// last look. True when the name is gone, or was not there.
bool RemoveFreeLockFile(int dirFd, const char* name, int tries, int pauseMs);

/// The name of the user `uid` as /etc/passwd records it, read directly so
/// that a static program needs no name service. False when none is found.
bool UserNameOf(uid_t uid, std::string* name);

/// True when the process `pid` has the file at `path` open, as far as
/// /proc/PID/fd tells; false when it can't be read.
bool ProcessHasOpen(pid_t pid, const std::string& path);

}  // namespace servinst

#endif  // SERVINST_BASE_LOCK_H
