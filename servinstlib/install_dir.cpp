#include "servinstlib/install_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/freespace.h"

namespace installdir {

namespace {

std::string Why(const std::string& what, const std::string& path) {
  return what + " " + path + " (" + std::strerror(errno) + ")";
}

}  // namespace

int LockInstallDir(const std::string& dir, LockHolder* holder, std::string* err) {
  *holder = LockHolder();
  const std::string path = (dir == "/" ? "" : dir) + "/" + kLockName;
  const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    *err = Why("cannot create the lock file", path);
    return -1;
  }
  servinst::LockFileOptions options;
  options.label = path.c_str();
  // A run killed a moment ago may still hold the lock through a child that
  // its death ends: the lock is tried for a second before it counts as held.
  options.busyTries = 20;
  // A file system that can't lock: go on unlocked, as before.
  options.unlockedWhereUnsupported = true;
  int fd = -1;
  const bool locked = servinst::TakeLockFile(dirFd, kLockName, options, &fd, holder, err);
  close(dirFd);
  if (locked) return fd;
  // The holder's user as these messages name it: "uid N" without a name.
  if (holder->user.empty() && holder->uidKnown) holder->user = "uid " + std::to_string(holder->uid);
  switch (holder->refusal) {
    case servinst::LockRefusal::kBusy:
      *err = "another installation is running in " + dir;
      break;
    case servinst::LockRefusal::kForeign:
      *err =
          "the lock file " + path + " belongs to " +
          (holder->ownerName.empty() ? "uid " + std::to_string(holder->owner) : holder->ownerName) +
          ", not to this installer's user";
      if (holder->pid > 0) {
        *err += ", and process " + std::to_string(holder->pid) +
                (holder->user.empty() ? "" : " of user " + holder->user) + " holds it";
      }
      *err += "; when no installation of theirs runs in " + dir +
              ", remove it and run the installer again";
      break;
    case servinst::LockRefusal::kNotPlain:
      *err += "; remove it and run the installer again";
      break;
    default:
      break;
  }
  return -1;
}

void UnlockInstallDir(const std::string& dir, int fd) {
  if (fd < 0) return;
  const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    close(fd);
    return;
  }
  std::string ignored;
  servinst::ReleaseLockFile(dirFd, kLockName, fd, &ignored);
  close(dirFd);
}

std::string Normalize(const std::string& path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string Resolve(const std::string& path, std::string* existing) {
  // The path is walked level by level the way the kernel and a level-wise
  // mkdir would walk it: a link, even one whose target is missing, is
  // replaced by its target, and ".." goes up from where the walk really is.
  std::vector<std::string> todo;  // levels still to walk, the next one last
  auto pushLevels = [&todo](const std::string& text) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t slash = text.find('/', pos);
      if (slash == std::string::npos) slash = text.size();
      if (slash > pos) parts.push_back(text.substr(pos, slash - pos));
      pos = slash + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  pushLevels(path);
  std::string done;  // the walk so far, absolute; empty for "/"
  int links = 0;
  bool looped = false;
  while (!todo.empty()) {
    const std::string part = todo.back();
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (!done.empty()) done.erase(done.rfind('/'));
      continue;
    }
    const std::string next = done + "/" + part;
    struct stat st {};
    if (looped || lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      done = next;
      continue;
    }
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = readlink(next.c_str(), target.data(), target.size() - 1);
    // The kernel gives up after 40 links; so does this walk, at the link.
    if (n <= 0 || ++links > 40) {
      looped = true;
      done = next;
      continue;
    }
    const std::string to(target.data(), static_cast<size_t>(n));
    if (to[0] == '/') done.clear();
    pushLevels(to);
  }
  const std::string out = done.empty() ? "/" : done;
  // The deepest level that exists: for a link the walk gave up on, the link.
  std::string level = out;
  for (;;) {
    struct stat st {};
    if (lstat(level.c_str(), &st) == 0 || level == "/") break;
    const size_t slash = level.rfind('/');
    level = slash == 0 ? "/" : level.substr(0, slash);
  }
  *existing = level;
  return out;
}

namespace {

/// The trees of the kernel's own file systems, which hold no installation.
constexpr const char* kKernelTrees[] = {"/proc", "/sys", "/dev"};

/// File systems on another machine, by the type number statfs gives.
struct FsType {
  unsigned long magic;
  const char* name;
};
constexpr FsType kNetworkFileSystems[] = {
    {0x6969, "nfs"},      {0x517B, "smb"},     {0xFF534D42, "cifs"}, {0xFE534D42, "smb2"},
    {0x73757245, "coda"}, {0x5346414F, "afs"}, {0x564C, "ncp"},      {0x00C36400, "ceph"},
};
/// The kernel's own file systems, wherever they are mounted.
constexpr FsType kKernelFileSystems[] = {
    {0x9FA0, "proc"},        {0x62656572, "sysfs"},      {0x1CD1, "devpts"},
    {0x27E0EB, "cgroup"},    {0x63677270, "cgroup2"},    {0x64626720, "debugfs"},
    {0x74726163, "tracefs"}, {0x73636673, "securityfs"},
};

/// True when `path` is `tree` or lies below it.
bool Within(const std::string& path, const std::string& tree) {
  return path == tree || path.compare(0, tree.size() + 1, tree + "/") == 0;
}

}  // namespace

std::string Problem(const std::string& dir, const std::string& extractionDir) {
  if (dir.empty()) return "no install directory was given";
  if (dir[0] != '/') return "the install directory " + dir + " is not an absolute path";
  std::string existing;
  const std::string resolved = Resolve(dir, &existing);
  std::string ignored;
  const std::string extraction = Resolve(extractionDir, &ignored);
  if (Within(resolved, extraction) || extraction == "/") {
    return "the install directory " + dir +
           " lies inside the installer's own extraction directory, which is removed at the end";
  }
  for (const char* tree : kKernelTrees) {
    if (Within(resolved, tree)) return std::string(tree) + " is not a place to install";
  }
  // Levels are made one by one as the path is written: one that is a link
  // to nothing can't be made, nor entered.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string level = dir.substr(0, slash);
    struct stat link {};
    struct stat target {};
    if (lstat(level.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
        stat(level.c_str(), &target) != 0 && errno == ENOENT) {
      std::vector<char> to(PATH_MAX + 1);
      const ssize_t n = readlink(level.c_str(), to.data(), PATH_MAX);
      return "the install directory " + dir + " cannot be created: " + level + " is a link to " +
             std::string(to.data(), n > 0 ? static_cast<size_t>(n) : 0) + ", which does not exist";
    }
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (stat(existing.c_str(), &st) != 0) {
    return "the install directory " + dir + " cannot be created: " + existing + " (" +
           std::strerror(errno) + ")";
  }
  if (!S_ISDIR(st.st_mode)) {
    return existing == resolved ? dir + " is not a directory"
                                : "the install directory " + dir +
                                      " cannot be created: " + existing + " is not a directory";
  }
  struct statfs fsType {};
  if (statfs(existing.c_str(), &fsType) == 0) {
    const unsigned long magic = static_cast<unsigned long>(fsType.f_type) & 0xFFFFFFFFUL;
    for (const FsType& fs : kKernelFileSystems) {
      if (magic == fs.magic) {
        return dir + " is on the kernel's " + fs.name + " file system, not a place to install";
      }
    }
    for (const FsType& fs : kNetworkFileSystems) {
      if (magic == fs.magic) {
        return dir + " is on a network file system (" + fs.name + "); install onto a local disk";
      }
    }
  }
  servinst::FreeSpace onDisk;
  std::string unread;
  if (servinst::FreeSpaceAt(existing, &onDisk, &unread)) {
    if (onDisk.readOnly) return dir + " is on a read-only file system";
    if (onDisk.noExec) {
      return dir + " is on a file system mounted noexec, where the server's programs cannot run";
    }
  }
  if (access(existing.c_str(), W_OK | X_OK) != 0) {
    return "the install directory " + dir + " is not writable: " + existing + " (" +
           std::strerror(errno) + ")";
  }
  return "";
}

std::string RoomProblem(const std::string& dir, unsigned long long bytes,
                        unsigned long long entries) {
  std::string existing;
  Resolve(dir, &existing);
  servinst::FreeSpace fs;
  std::string unread;
  if (!servinst::FreeSpaceAt(existing, &fs, &unread)) return "";
  if (fs.bytes < bytes) {
    return "not enough free space for " + dir + ": about " + std::to_string(bytes / 1024) +
           " kB needed, " + std::to_string(fs.bytes / 1024) + " kB free";
  }
  if (!fs.Fits(bytes, entries)) {
    return "not enough free inodes for " + dir + ": about " + std::to_string(entries) +
           " needed, " + std::to_string(fs.entries) + " free";
  }
  return "";
}

}  // namespace installdir
