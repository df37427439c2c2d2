#include "base/freespace.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace servinst {

namespace {

bool Fill(const struct statvfs& fs, FreeSpace* space) {
  const uint64_t blocks = fs.f_bavail;
  const uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  space->bytes = unit != 0 && blocks > UINT64_MAX / unit ? UINT64_MAX : blocks * unit;
  space->entries = fs.f_favail;
  // A file system without a count of files reports 0 files in all.
  space->entriesCounted = fs.f_files != 0;
  space->readOnly = (fs.f_flag & ST_RDONLY) != 0;
  space->noExec = (fs.f_flag & ST_NOEXEC) != 0;
  return true;
}

bool Fail(std::string* err) {
  const int why = errno;
  *err = std::strerror(why);
  errno = why;
  return false;
}

}  // namespace

bool FreeSpaceOf(int fd, FreeSpace* space, std::string* err) {
  struct statvfs fs {};
  if (fstatvfs(fd, &fs) != 0) return Fail(err);
  return Fill(fs, space);
}

bool FreeSpaceAt(const std::string& path, FreeSpace* space, std::string* err) {
  // Through a descriptor that opens nothing's content, so that one reading
  // of the figures serves both (and the static stub carries one).
  const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return Fail(err);
  const bool read = FreeSpaceOf(fd, space, err);
  const int why = errno;
  close(fd);
  errno = why;
  return read;
}

}  // namespace servinst
