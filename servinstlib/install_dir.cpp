#include "servinstlib/install_dir.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace installdir {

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
  // Levels that don't exist yet can't be links, so the rest is only tidied.
  std::string head = Normalize(path);
  std::string tail;
  for (;;) {
    char* real = realpath(head.c_str(), nullptr);
    if (real != nullptr) {
      std::string out = real;
      std::free(real);
      *existing = out;
      return tail.empty() ? out : Normalize(out + "/" + tail);
    }
    if (head == "/") {
      *existing = "/";
      return Normalize(path);
    }
    const size_t slash = head.rfind('/');
    tail = head.substr(slash + 1) + (tail.empty() ? "" : "/" + tail);
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

std::string Problem(const std::string& dir, const std::string& extractionDir) {
  if (dir.empty()) return "no install directory was given";
  std::string existing;
  const std::string resolved = Resolve(dir, &existing);
  std::string ignored;
  const std::string extraction = Resolve(extractionDir, &ignored);
  const std::string inside = extraction == "/" ? "/" : extraction + "/";
  if (resolved == extraction || resolved.compare(0, inside.size(), inside) == 0) {
    return "the install directory " + dir +
           " lies inside the installer's own extraction directory, which is removed at the end";
  }
  struct stat st {};
  if (stat(existing.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "the install directory " + dir + " cannot be created: " + existing +
           " is not a directory";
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
  struct statvfs fs {};
  if (statvfs(existing.c_str(), &fs) != 0) return "";
  const unsigned long long free = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
  if (free < bytes) {
    return "not enough free space for " + dir + ": about " + std::to_string(bytes / 1024) +
           " kB needed, " + std::to_string(free / 1024) + " kB free";
  }
  // A file system without an inode count reports 0 files in all.
  if (fs.f_files != 0 && fs.f_favail < entries) {
    return "not enough free inodes for " + dir + ": about " + std::to_string(entries) +
           " needed, " + std::to_string(fs.f_favail) + " free";
  }
  return "";
}

}  // namespace installdir
