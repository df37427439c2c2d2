#include "stage1/extract.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/pathutil.h"

namespace servinst {

namespace {

constexpr const char* kDashDc[] = {"-dc", nullptr};
constexpr const char* kDashC[] = {"-c", nullptr};
constexpr const char* kNoArgs[] = {nullptr};

constexpr ArchiveType kArchiveTypes[] = {
    {"bz2", kDashDc, nullptr, nullptr, nullptr},
    {"tgz", kDashC, "gunzip", nullptr, nullptr},
    {"tz", kNoArgs, "uncompress", nullptr, nullptr},
    {"rzt", nullptr, nullptr, "tsarchive.rzt", "-xvf"},
    {"zip", nullptr, nullptr, "tsarchive.zip", nullptr},
    {"zst", kDashDc, nullptr, nullptr, nullptr},
};

constexpr int kDotCount = 20;
constexpr size_t kCopyBlock = size_t{1} << 20;
constexpr mode_t kExecMode = 0755;
/// Room kept free beyond the archive's bytes: file system blocks and metadata.
constexpr uint64_t kRoomFixedMargin = uint64_t{1} << 20;
constexpr uint64_t kRoomMarginDivisor = 32;

/// `what`, with the system's text for errno in parentheses.
std::string SystemError(const std::string& what) {
  return what + " (" + std::strerror(errno) + ")";
}

/// Starts `argv` in a child with `in` and `out` as its standard input and
/// output (-1: inherited), in `dir` (null: here); `keep` stays open across
/// the exec. The child reports an exec failure itself and exits with 127.
pid_t Spawn(const std::vector<const char*>& argv, int in, int out, const char* dir, int keep) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (in >= 0 && dup2(in, 0) < 0) _exit(126);
  if (out >= 0 && dup2(out, 1) < 0) _exit(126);
  if (keep >= 0) fcntl(keep, F_SETFD, 0);
  if (dir != nullptr && chdir(dir) != 0) {
    std::fprintf(stderr, "Error: cannot enter %s (%s)\n", dir, std::strerror(errno));
    _exit(126);
  }
  execvp(argv[0], const_cast<char* const*>(argv.data()));
  std::fprintf(stderr, "Error: cannot run %s (%s)\n", argv[0], std::strerror(errno));
  _exit(127);
}

/// Waits for `pid`; empty when it exited with 0, else what went wrong.
std::string WaitFor(pid_t pid, const char* name) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SystemError(std::string("lost track of ") + name);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (WIFEXITED(status))
    return std::string(name) + " exited with " + std::to_string(WEXITSTATUS(status));
  return std::string(name) + " was killed by signal " + std::to_string(WTERMSIG(status));
}

/// The decompressor's command line for a pipe type.
std::vector<const char*> DecompressorArgv(const ArchiveType& type, const std::string& helper) {
  std::vector<const char*> argv;
  argv.push_back(type.systemDecompressor != nullptr ? type.systemDecompressor : helper.c_str());
  for (const char* const* a = type.decompressArgs; *a != nullptr; ++a) argv.push_back(*a);
  argv.push_back(nullptr);
  return argv;
}

/// Runs the decompressor on the image file positioned at the archive, into
/// `tarArgv` started in `dir`. While they run, `dots` follows the offset of
/// the image file that the decompressor reads through.
bool RunPipeline(const ArchiveType& type, const ImagePieces& image, const std::string& helper,
                 const std::vector<const char*>& tarArgv, const char* dir, DotMeter* dots,
                 std::string* error) {
  if (lseek(image.fd, static_cast<off_t>(image.archiveOffset), SEEK_SET) < 0) {
    *error = SystemError("cannot read the installer image");
    return false;
  }
  // Both children hold the write end of `done`; it reads as closed once both
  // have exited, which wakes the watch at once.
  int tarPipe[2];
  int done[2];
  if (pipe2(tarPipe, O_CLOEXEC) != 0) {
    *error = SystemError("cannot start the extraction");
    return false;
  }
  if (pipe2(done, O_CLOEXEC) != 0) {
    *error = SystemError("cannot start the extraction");
    close(tarPipe[0]);
    close(tarPipe[1]);
    return false;
  }
  std::vector<const char*> decompressArgv = DecompressorArgv(type, helper);
  pid_t decompressor = Spawn(decompressArgv, image.fd, tarPipe[1], nullptr, done[1]);
  pid_t tar = decompressor < 0 ? -1 : Spawn(tarArgv, tarPipe[0], -1, dir, done[1]);
  close(tarPipe[0]);
  close(tarPipe[1]);
  close(done[1]);
  if (decompressor < 0 || tar < 0) {
    *error = SystemError("cannot start the extraction");
    close(done[0]);
    if (decompressor > 0) WaitFor(decompressor, "the decompressor");
    return false;
  }

  pollfd watch = {done[0], POLLIN, 0};
  for (;;) {
    int n = poll(&watch, 1, 50);
    off_t at = lseek(image.fd, 0, SEEK_CUR);
    if (dots != nullptr && at >= static_cast<off_t>(image.archiveOffset)) {
      dots->Advance(static_cast<uint64_t>(at) - image.archiveOffset);
    }
    if (n > 0) break;
    if (n < 0 && errno != EINTR) break;
  }
  close(done[0]);
  std::string decompressorError = WaitFor(decompressor, "the decompressor");
  std::string tarError = WaitFor(tar, "tar");
  *error = !decompressorError.empty() ? decompressorError : tarError;
  return error->empty();
}

/// Copies `size` bytes of the image from `offset` into a fresh file at
/// `path` (never through a link); `dots` follows the bytes copied.
bool CopyToFreshFile(const ImagePieces& image, uint64_t offset, uint64_t size, const char* path,
                     mode_t mode, DotMeter* dots, std::string* error) {
  int out = CreateFresh(path, mode);
  if (out < 0) {
    *error = SystemError(std::string("cannot create ") + path);
    return false;
  }
  std::unique_ptr<char[]> buf(new char[kCopyBlock]);
  uint64_t done = 0;
  bool ok = true;
  while (ok && done < size) {
    size_t want = size - done < kCopyBlock ? static_cast<size_t>(size - done) : kCopyBlock;
    ssize_t got = pread(image.fd, buf.get(), want, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      *error = got == 0 ? std::string("the installer image ends early")
                        : SystemError("cannot read the installer image");
      ok = false;
    } else if (!WriteAll(out, buf.get(), static_cast<size_t>(got))) {
      *error = SystemError(std::string("cannot write ") + path);
      ok = false;
    } else {
      done += static_cast<uint64_t>(got);
      if (dots != nullptr) dots->Advance(done);
    }
  }
  // The copy may be run next: no writable descriptor of it may stay open.
  if (close(out) != 0 && ok) {
    *error = SystemError(std::string("cannot write ") + path);
    ok = false;
  }
  return ok;
}

/// The sum that AddFileBytes adds to while nftw walks a tree.
uint64_t g_treeBytes = 0;

/// nftw's visitor for TreeBytes: adds a file's allocated bytes.
int AddFileBytes(const char*, const struct stat* st, int type, FTW*) {
  if (type == FTW_F) g_treeBytes += static_cast<uint64_t>(st->st_blocks) * 512;
  return 0;
}

/// Bytes on disk of the files under `dir`; 0 when it is no directory.
uint64_t TreeBytes(const char* dir) {
  struct stat st {};
  if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  g_treeBytes = 0;
  nftw(dir, AddFileBytes, 16, FTW_PHYS);
  return g_treeBytes;
}

}  // namespace

const ArchiveType* FindArchiveType(const char* tag) {
  for (const ArchiveType& t : kArchiveTypes) {
    if (std::strcmp(tag, t.tag) == 0) return &t;
  }
  return nullptr;
}

bool OpenImage(const char* argv0, uint64_t archiveSize, uint64_t helperSize, ImagePieces* image,
               uint64_t* shortBy, std::string* error) {
  // A name without a slash was found through a PATH search and need not
  // name this file in the working directory; the kernel knows the real one.
  int fd = -1;
  if (std::strchr(argv0, '/') != nullptr) fd = open(argv0, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0 && argv0[0] != '\0') fd = open(argv0, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    *error = SystemError("cannot open the installer image");
    if (fd >= 0) close(fd);
    return false;
  }
  image->fd = fd;
  image->size = static_cast<uint64_t>(st.st_size);
  image->helperSize = helperSize;
  image->archiveSize = archiveSize;
  const uint64_t pieces = archiveSize + helperSize;
  *shortBy = pieces > image->size ? pieces - image->size : 0;
  image->archiveOffset = *shortBy > 0 ? 0 : image->size - archiveSize;
  image->helperOffset = *shortBy > 0 ? 0 : image->archiveOffset - helperSize;
  return true;
}

uint64_t RoomNeeded(const ArchiveType& type, uint64_t unpackedSize, uint64_t helperSize,
                    uint64_t archiveSize) {
  uint64_t needed =
      unpackedSize + unpackedSize / kRoomMarginDivisor + kRoomFixedMargin + helperSize;
  if (type.archiveFile != nullptr) needed += archiveSize;
  return needed;
}

bool CheckRoom(uint64_t needed, const char* extractDir, std::string* error) {
  struct statvfs fs {};
  if (statvfs(".", &fs) != 0) {
    *error = SystemError("cannot read the free space of the working directory");
    return false;
  }
  const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  const uint64_t freed = TreeBytes(extractDir);
  if (free + freed >= needed) return true;
  std::string dir;
  if (!CurrentDir(&dir)) dir = ".";
  *error = "not enough free space in " + dir + ": the installation needs " +
           std::to_string(needed) + " bytes, " + std::to_string(free + freed) + " bytes are free";
  return false;
}

bool WriteHelper(const ImagePieces& image, const char* path, std::string* error) {
  if (!CopyToFreshFile(image, image.helperOffset, image.helperSize, path, 0700, nullptr, error)) {
    return false;
  }
  if (chmod(path, kExecMode) != 0) {
    *error = SystemError(std::string("cannot make ") + path + " executable");
    return false;
  }
  return true;
}

void RemoveTree(const char* path) {
  struct stat st {};
  if (lstat(path, &st) != 0 && errno == ENOENT) return;
  pid_t pid = Spawn({"rm", "-rf", "--", path, nullptr}, -1, -1, nullptr, -1);
  if (pid > 0) WaitFor(pid, "rm");
}

DotMeter::DotMeter(uint64_t total, bool shown) : total_(total), shown_(shown) {
  chunk_ = total / kDotCount;
  if (chunk_ == 0) chunk_ = 1;
}

void DotMeter::Advance(uint64_t done) {
  if (done > total_) done = total_;
  // One dot as each chunk is begun: 20 for a multiple of 20, else 21.
  const uint64_t due = (done + chunk_ - 1) / chunk_;
  if (!shown_ || due <= printed_) {
    if (due > printed_) printed_ = due;
    return;
  }
  for (; printed_ < due; ++printed_) std::fputc('.', stdout);
  std::fflush(nullptr);
}

bool ExtractArchive(const ArchiveType& type, const ImagePieces& image, const std::string& helper,
                    const char* dir, DotMeter* dots, bool quiet, std::string* error) {
  if (type.decompressArgs != nullptr) {
    return RunPipeline(type, image, helper, {"tar", "xof", "-", nullptr}, dir, dots, error);
  }
  const std::string archivePath = std::string(dir) + "/" + type.archiveFile;
  if (!CopyToFreshFile(image, image.archiveOffset, image.archiveSize, archivePath.c_str(), 0600,
                       dots, error)) {
    return false;
  }
  if (!quiet) std::printf("\nDecompressing files... (please wait)\n");
  std::fflush(nullptr);
  std::vector<const char*> argv = {helper.c_str()};
  if (type.helperOption != nullptr) argv.push_back(type.helperOption);
  argv.push_back(type.archiveFile);
  argv.push_back(nullptr);
  // A silent run keeps standard output clean: the helper's list of what it
  // unpacks is dropped, its errors still reach standard error.
  const int out = quiet ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  pid_t pid = Spawn(argv, -1, out, dir, -1);
  if (out >= 0) close(out);
  if (pid < 0) {
    *error = SystemError("cannot start the helper");
  } else {
    *error = WaitFor(pid, "the helper");
  }
  unlink(archivePath.c_str());
  return error->empty();
}

bool ListArchive(const ArchiveType& type, const ImagePieces& image, const std::string& helper,
                 std::string* error) {
  if (type.decompressArgs == nullptr) {
    *error = std::string("the entries of a ") + type.tag + " archive can't be listed";
    return false;
  }
  return RunPipeline(type, image, helper, {"tar", "tf", "-", nullptr}, nullptr, nullptr, error);
}

}  // namespace servinst
