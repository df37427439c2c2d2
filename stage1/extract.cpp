#include "stage1/extract.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/freespace.h"
#include "base/pathutil.h"
#include "base/process.h"
#include "base/tree.h"
#include "image/facts.h"
#include "image/verify.h"
#include "stage1/handoff.h"

namespace servinst {

namespace {

/// The helper's name while it runs (it has no other).
constexpr const char kHelperName[] = "xxextract.tmp";
constexpr int kDotCount = 20;
constexpr size_t kCopyBlock = size_t{1} << 20;
constexpr mode_t kPrivateDirMode = 0700;
/// Room kept free beyond the archive's bytes: file system blocks and metadata.
constexpr uint64_t kRoomFixedMargin = uint64_t{1} << 20;
constexpr uint64_t kRoomMarginDivisor = 32;

/// `what`, with the system's text for errno in parentheses.
std::string SystemError(const std::string& what) {
  return what + " (" + std::strerror(errno) + ")";
}

/// How the stub starts a program: wired to `in` and `out` (-1: inherited),
/// in the directory `dirFd` (-1: here), with `keep` open across the exec.
/// The child reports a failed start itself and exits with 127.
ChildOptions StubChild(int in, int out, int dirFd, int keep) {
  ChildOptions options;
  options.in = in;
  options.out = out;
  options.dirFd = dirFd;
  options.dirName = "the extraction directory";
  options.keepFd = keep;
  options.reportInChild = true;
  return options;
}

/// Waits for `child`; empty when it exited with 0, else what went wrong.
std::string WaitFor(Child* child, const char* name) {
  std::string ignored;
  if (!child->Wait(&ignored)) return SystemError(std::string("lost track of ") + name);
  if (child->ExitCode() == 0) return "";
  if (child->Signal() == 0)
    return std::string(name) + " exited with " + std::to_string(child->ExitCode());
  return std::string(name) + " was killed by signal " + std::to_string(child->Signal());
}

/// The decompressor's command line for a pipe type.
std::vector<const char*> DecompressorArgv(const ArchiveType& type) {
  std::vector<const char*> argv;
  argv.push_back(type.systemDecompressor != nullptr ? type.systemDecompressor : kHelperName);
  for (const char* const* a = type.decompressArgs; *a != nullptr; ++a) argv.push_back(*a);
  argv.push_back(nullptr);
  return argv;
}

/// Runs the decompressor on the image file positioned at the archive, into
/// `tarArgv` started in `dirFd`. While they run, `dots` follows the offset of
/// the image file that the decompressor reads through; a stop signal ends both.
bool RunPipeline(const ArchiveType& type, const ImagePieces& image, int helperFd,
                 const std::vector<const char*>& tarArgv, int dirFd, DotMeter* dots,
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
  const int execFd = type.systemDecompressor != nullptr ? -1 : helperFd;
  Child decompressor;
  Child tar;
  std::string startError;
  const bool started =
      decompressor.Start(DecompressorArgv(type).data(), execFd,
                         StubChild(image.fd, tarPipe[1], -1, done[1]), &startError) &&
      tar.Start(tarArgv.data(), -1, StubChild(tarPipe[0], -1, dirFd, done[1]), &startError);
  if (!started) *error = SystemError("cannot start the extraction");
  close(tarPipe[0]);
  close(tarPipe[1]);
  close(done[1]);
  if (!started) {
    close(done[0]);
    if (decompressor.pid() > 0) WaitFor(&decompressor, "the decompressor");
    return false;
  }

  pollfd watch = {done[0], POLLIN, 0};
  bool stopped = false;
  for (;;) {
    int n = poll(&watch, 1, 50);
    off_t at = lseek(image.fd, 0, SEEK_CUR);
    if (dots != nullptr && at >= static_cast<off_t>(image.archiveOffset)) {
      dots->Advance(static_cast<uint64_t>(at) - image.archiveOffset);
    }
    if (StopSignal() != 0) {
      decompressor.Stop(SIGTERM);
      tar.Stop(SIGTERM);
      stopped = true;
      break;
    }
    if (n > 0) break;
    if (n < 0 && errno != EINTR) break;
  }
  close(done[0]);
  std::string decompressorError = WaitFor(&decompressor, "the decompressor");
  std::string tarError = WaitFor(&tar, "tar");
  *error = stopped                      ? std::string("stopped by a signal")
           : !decompressorError.empty() ? decompressorError
                                        : tarError;
  return error->empty();
}

/// Copies `size` bytes of the image from `offset` to `out`; `dots` follows
/// the bytes copied. `name` is the target's name for messages.
bool CopyRange(const ImagePieces& image, uint64_t offset, uint64_t size, int out, const char* name,
               DotMeter* dots, std::string* error) {
  std::unique_ptr<char[]> buf(new char[kCopyBlock]);
  uint64_t done = 0;
  while (done < size) {
    size_t want = size - done < kCopyBlock ? static_cast<size_t>(size - done) : kCopyBlock;
    ssize_t got = pread(image.fd, buf.get(), want, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      *error = got == 0 ? std::string("the installer image ends early")
                        : SystemError("cannot read the installer image");
      return false;
    }
    if (!WriteAll(out, buf.get(), static_cast<size_t>(got))) {
      *error = SystemError(std::string("cannot write ") + name);
      return false;
    }
    done += static_cast<uint64_t>(got);
    if (dots != nullptr) dots->Advance(done);
  }
  return true;
}

/// Bytes on disk of the files under the entry `name` of `parentFd`; links
/// are not followed.
uint64_t TreeBytesAt(int parentFd, const char* name) {
  struct stat st {};
  if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) {
    return S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
  }
  const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<std::string> names;
  ListDirNames(fd, &names);
  uint64_t bytes = 0;
  for (const std::string& n : names) bytes = AddSaturating(bytes, TreeBytesAt(fd, n.c_str()));
  close(fd);
  return bytes;
}

/// Reads the ELF header of the stub and gives the end of its last part.
template <typename Ehdr, typename Phdr, typename Shdr>
uint64_t ElfEnd(int fd) {
  Ehdr eh;
  if (pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh)) return 0;
  uint64_t end = SaturatingAdd(eh.e_phoff, uint64_t{eh.e_phnum} * eh.e_phentsize);
  end = std::max(end, SaturatingAdd(eh.e_shoff, uint64_t{eh.e_shnum} * eh.e_shentsize));
  for (unsigned i = 0; i < eh.e_phnum && eh.e_phentsize == sizeof(Phdr); ++i) {
    Phdr ph;
    if (pread(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph)) !=
        static_cast<ssize_t>(sizeof ph)) {
      return 0;
    }
    end = std::max(end, SaturatingAdd(ph.p_offset, ph.p_filesz));
  }
  for (unsigned i = 0; i < eh.e_shnum && eh.e_shentsize == sizeof(Shdr); ++i) {
    Shdr sh;
    if (pread(fd, &sh, sizeof sh, static_cast<off_t>(eh.e_shoff + i * sizeof sh)) !=
        static_cast<ssize_t>(sizeof sh)) {
      return 0;
    }
    if (sh.sh_type != SHT_NOBITS) end = std::max(end, SaturatingAdd(sh.sh_offset, sh.sh_size));
  }
  return end;
}

/// Bytes of the stub program at the start of the image; 0 when it is not
/// an ELF file whose parts can be read.
uint64_t StubSizeOf(int fd) {
  unsigned char ident[EI_NIDENT];
  if (pread(fd, ident, sizeof ident, 0) != static_cast<ssize_t>(sizeof ident) ||
      std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    return 0;
  }
  if (ident[EI_CLASS] == ELFCLASS64) return ElfEnd<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(fd);
  if (ident[EI_CLASS] == ELFCLASS32) return ElfEnd<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(fd);
  return 0;
}

/// A nameless file for the helper where the system makes no memory files:
/// written, then reopened for reading only, so that no writer remains.
int NamelessHelperFile(const ImagePieces& image, int parentFd, std::string* error) {
  const int out = openat(parentFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0700);
  if (out < 0) {
    *error = SystemError("cannot make a file for the helper");
    return -1;
  }
  int fd = -1;
  if (CopyRange(image, image.helperOffset, image.helperSize, out, kHelperName, nullptr, error)) {
    const std::string self = "/proc/self/fd/" + std::to_string(out);
    fd = open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) *error = SystemError("cannot reopen the helper");
  }
  close(out);
  return fd;
}

}  // namespace

bool OpenImage(const char* argv0, uint64_t archiveSize, uint64_t helperSize, ImagePieces* image,
               std::string* error) {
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
  image->stubSize = StubSizeOf(fd);
  image->helperSize = helperSize;
  image->archiveSize = archiveSize;
  const uint64_t pieces = SaturatingAdd(archiveSize, helperSize);
  image->archiveOffset = pieces > image->size ? 0 : image->size - archiveSize;
  image->helperOffset = pieces > image->size ? 0 : image->archiveOffset - helperSize;
  return true;
}

uint64_t RoomNeeded(const ArchiveType& type, uint64_t unpackedSize, uint64_t archiveSize) {
  uint64_t needed = AddSaturating(unpackedSize, unpackedSize / kRoomMarginDivisor);
  needed = AddSaturating(needed, kRoomFixedMargin);
  if (type.archiveFile != nullptr) needed = AddSaturating(needed, archiveSize);
  return needed;
}

bool CheckRoom(uint64_t needed, int parentFd, const char* extractName, const std::string& where,
               std::string* error) {
  FreeSpace space;
  std::string why;
  if (!FreeSpaceOf(parentFd, &space, &why)) {
    *error = SystemError("cannot read the free space of " + where);
    return false;
  }
  const uint64_t room = AddSaturating(space.bytes, TreeBytesAt(parentFd, extractName));
  if (room >= needed) return true;
  *error = "not enough free space in " + where + ": the installation needs " +
           std::to_string(needed) + " bytes, " + std::to_string(room) + " bytes are free";
  return false;
}

bool LoadHelper(const ImagePieces& image, int parentFd, const uint8_t* digest, int* helperFd,
                bool* damaged, std::string* error) {
  *helperFd = -1;
  *damaged = false;
  int fd = memfd_create(kHelperName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd >= 0) {
    const bool sealed =
        CopyRange(image, image.helperOffset, image.helperSize, fd, kHelperName, nullptr, error) &&
        (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0 ||
         (*error = SystemError("cannot seal the helper"), false));
    if (!sealed) {
      close(fd);
      return false;
    }
  } else if (errno == ENOSYS || errno == EINVAL) {
    fd = NamelessHelperFile(image, parentFd, error);
    if (fd < 0) return false;
  } else {
    *error = SystemError("cannot make a memory file for the helper");
    return false;
  }
  // What is checked is what runs: the copy, not the image.
  if (digest != nullptr) {
    Sha256 actual;
    std::string readError;
    if (!Sha256OfRange(fd, 0, image.helperSize, actual, &readError) ||
        !SameDigest(actual, digest)) {
      close(fd);
      *damaged = true;
      return false;
    }
  }
  *helperFd = fd;
  return true;
}

int MakePrivateDir(int parentFd, const char* name, bool* made, std::string* error) {
  *made = false;
  if (mkdirat(parentFd, name, kPrivateDirMode) != 0) {
    *error = SystemError(std::string("cannot make ") + name);
    return -1;
  }
  *made = true;
  const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  std::vector<std::string> names;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
      ListDirNames(fd, &names) && names.empty()) {
    return fd;
  }
  if (fd >= 0) close(fd);
  *error = std::string("./") + name + " was replaced by another while it was made";
  return -1;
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

bool ExtractArchive(const ArchiveType& type, const ImagePieces& image, int helperFd, int dirFd,
                    DotMeter* dots, bool quiet, std::string* error) {
  if (type.IsPipe()) {
    // The archive's own entry for its root may not widen the private directory.
    return RunPipeline(type, image, helperFd, {"tar", "--no-overwrite-dir", "-xof", "-", nullptr},
                       dirFd, dots, error);
  }
  const int out =
      openat(dirFd, type.archiveFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    *error = SystemError(std::string("cannot create ") + type.archiveFile);
    return false;
  }
  bool copied =
      CopyRange(image, image.archiveOffset, image.archiveSize, out, type.archiveFile, dots, error);
  if (close(out) != 0 && copied) {
    *error = SystemError(std::string("cannot write ") + type.archiveFile);
    copied = false;
  }
  if (!copied) {
    unlinkat(dirFd, type.archiveFile, 0);
    return false;
  }
  if (!quiet) std::printf("\nDecompressing files... (please wait)\n");
  std::fflush(nullptr);
  std::vector<const char*> argv = {kHelperName};
  if (type.helperOption != nullptr) argv.push_back(type.helperOption);
  argv.push_back(type.archiveFile);
  argv.push_back(nullptr);
  // A silent run keeps standard output clean: the helper's list of what it
  // unpacks is dropped, its errors still reach standard error.
  const int devNull = quiet ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  Child helper;
  std::string startError;
  if (!helper.Start(argv.data(), helperFd, StubChild(-1, devNull, dirFd, -1), &startError)) {
    *error = SystemError("cannot start the helper");
  } else {
    *error = WaitFor(&helper, "the helper");
  }
  if (devNull >= 0) close(devNull);
  unlinkat(dirFd, type.archiveFile, 0);
  if (error->empty() && StopSignal() != 0) *error = "stopped by a signal";
  return error->empty();
}

bool ListArchive(const ArchiveType& type, const ImagePieces& image, int helperFd,
                 std::string* error) {
  if (!type.IsPipe()) {
    *error = std::string("the entries of a ") + type.tag + " archive can't be listed";
    return false;
  }
  return RunPipeline(type, image, helperFd, {"tar", "tf", "-", nullptr}, -1, nullptr, error);
}

}  // namespace servinst
