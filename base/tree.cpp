/*
 * Removes and lists folder trees through descriptors, each step naming one entry of an
 * already-open folder, so links are removed as entries and never followed. RemoveTree splits a
 * path into its folder and last name for RemoveTreeAt, which empties folders recursively through
 * EmptyDirAt after OpenUp restores missing owner permissions. An entry already gone counts as
 * removed. RemoveOwnTree empties a folder held open and removes its name only while that name
 * still refers to the same folder.
 */
#include "base/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace servinst {

namespace {

std::string CannotRemove(const char* name) {
  return std::string("cannot remove ") + name + " (" + std::strerror(errno) + ")";
}

}  // namespace

bool EmptyDirAt(int dirFd, std::string* error) {
  std::vector<std::string> names;
  if (!ListDirNames(dirFd, &names)) {
    *error = std::string("cannot read a folder (") + std::strerror(errno) + ")";
    return false;
  }
  bool ok = true;
  // The removal stands before `&& ok`, so every name is tried even after a failure; a later
  // failure's message replaces an earlier one.
  for (const std::string& name : names) ok = RemoveTreeAt(dirFd, name.c_str(), error) && ok;
  return ok;
}

namespace {

/// Gives a folder of the caller's own that lacks some of the owner's
/// permissions all of them back, so that it can be opened and emptied. The
/// folder is held by a descriptor that names no file's content, and changed
/// through the kernel's name for exactly that folder: a link put in its
/// place meanwhile is never followed.
void OpenUp(int parentFd, const char* name) {
  // O_PATH needs no read or search permission on the folder, so even one with mode 0000 can be
  // held here.
  const int fd = openat(parentFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & 0700) != 0700) {
    // The /proc name leads to the inode held by `fd`, not to whatever `name` points at by now.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (chmod(self.c_str(), 0700) != 0) {
      // Without /proc: a folder that can still be opened is changed through its descriptor.
      const int dirFd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dirFd >= 0) {
        fchmod(dirFd, 0700);
        close(dirFd);
      }
    }
  }
  close(fd);
}

}  // namespace

bool ListDirNamesAt(const std::string& path, std::vector<std::string>* names) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool listed = ListDirNames(fd, names);
  const int why = errno;
  close(fd);
  errno = why;
  return listed;
}

bool ListDirNames(int dirFd, std::vector<std::string>* names) {
  const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    const int why = errno;
    if (fd >= 0) close(fd);
    errno = why;
    return false;
  }
  // readdir returns null both at the end and on an error, so only a changed errno tells them
  // apart.
  errno = 0;
  while (const dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names->push_back(e->d_name);
    }
  }
  const int why = errno;
  closedir(dir);
  errno = why;
  return why == 0;
}

bool RemoveTreeAt(int parentFd, const char* name, std::string* error) {
  struct stat st {};
  // With AT_SYMLINK_NOFOLLOW a link is seen as itself and removed below as a plain entry.
  if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    *error = CannotRemove(name);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    OpenUp(parentFd, name);
    const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      // The outcome of emptying is not checked here: if anything stayed, the folder removal below
      // fails and its message replaces this one.
      EmptyDirAt(fd, error);
      close(fd);
    }
    if (unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  } else if (unlinkat(parentFd, name, 0) == 0 || errno == ENOENT) {
    return true;
  }
  *error = CannotRemove(name);
  return false;
}

bool RemoveTree(const std::string& path, std::string* error) {
  std::string folder;
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) {
    folder = slash == 0 ? "/" : name.substr(0, slash);
    name = name.substr(slash + 1);
  } else {
    folder = ".";
  }
  if (name.empty() || name == "." || name == ".." || name == "/") {
    errno = EINVAL;
    *error = CannotRemove(path.c_str());
    return false;
  }
  const int parentFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) {
    // A missing folder means the entry can't exist either, so that counts as removed.
    if (errno == ENOENT) return true;
    *error = CannotRemove(path.c_str());
    return false;
  }
  const bool removed = RemoveTreeAt(parentFd, name.c_str(), error);
  close(parentFd);
  return removed;
}

void RemoveOwnTree(int parentFd, const char* name, int dirFd) {
  std::string ignored;
  EmptyDirAt(dirFd, &ignored);
  struct stat own {};
  struct stat named {};
  // Device and inode must match, so a folder put in place of `name` after `dirFd` was opened is
  // left alone.
  if (fstat(dirFd, &own) == 0 && fstatat(parentFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      own.st_dev == named.st_dev && own.st_ino == named.st_ino) {
    unlinkat(parentFd, name, AT_REMOVEDIR);
  }
}

}  // namespace servinst
