// Lock files that only the installing user can create or hold: one run per
// directory, told apart from another user's run by name.
#ifndef SERVINST_BASE_LOCK_H
#define SERVINST_BASE_LOCK_H

#include <sys/types.h>

#include <string>

namespace servinst {

/// Who holds a lock that could not be taken.
struct LockHolder {
  bool busy = false;  ///< another process holds the lock
  pid_t pid = 0;      ///< the holding process when the system tells it, else 0
  std::string user;   ///< its user's name when that is not the caller's and can be read
};

/// Takes the exclusive lock of the file `name` in the directory `dirFd`: a
/// file created there exclusively, owner-only, never through a link, or a
/// leftover of an earlier run of the same user. Returns true with the
/// locked descriptor (close-on-exec) in `*lockFd`, owned by the caller until
/// ReleaseLockFile. False with `holder->busy` set when another process holds
/// the lock (`*err` empty); false with the reason in `*err` when the file
/// belongs to another user, is no regular file, or can't be made.
bool TakeLockFile(int dirFd, const char* name, int* lockFd, LockHolder* holder, std::string* err);

/// Takes the exclusive lock of the open file or directory `fd` without
/// waiting. True when taken (it lasts while the descriptor is open); false
/// with `holder->busy` set and the holder described when another process
/// holds it, or with the reason in `err`.
bool TryLock(int fd, LockHolder* holder, std::string* err);

/// Removes the lock file `name` from `dirFd` when it is still the file that
/// `lockFd` locks, then closes `lockFd`. False, with the reason in `err`,
/// when the name could not be removed; the descriptor is closed in any case.
bool ReleaseLockFile(int dirFd, const char* name, int lockFd, std::string* err);

/// The name of the user `uid` as /etc/passwd records it, read directly so
/// that a static program needs no name service. False when none is found.
bool UserNameOf(uid_t uid, std::string* name);

}  // namespace servinst

#endif  // SERVINST_BASE_LOCK_H
