#include "stage1/stage1.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/freespace.h"
#include "base/lock.h"
#include "base/package_info.h"
#include "base/pathutil.h"
#include "base/startdir.h"
#include "base/tree.h"
#include "image/facts.h"
#include "image/verify.h"
#include "servinstlib/layout.h"
#include "servinstlib/servinstlib.h"
#include "stage1/extract.h"
#include "stage1/handoff.h"

const char* g_szProg = "";

namespace {

using servinst::ArchiveType;
using servinst::ImagePieces;

// The names the installation layout gives the unpack folder and its lock
// file (header-only: the stub links nothing of the installer object for them).
constexpr const char* const kExtractName = servinst::layout::kUnpackDir;
/// Beside the extraction directory, made by the run that holds it and held
/// until the hand-off, when the lock of the extraction directory takes over.
constexpr const char* const kLockFile = servinst::layout::kUnpackLockFile;
constexpr mode_t kExtractDirMode = 0700;
constexpr const char kNoSpaceCheckVariable[] = "SERVINST_NO_SPACE_CHECK";
constexpr const char kUnpackDirOption[] = "--unpack-dir";

// The image's own options, in the layout of the installer's option list.
constexpr const char kImageOptions[] =
    "\nOptions of the image itself (each ends the run; nothing is installed):\n"
    "            --check                     Verify the helper and the archive\n"
    "            --info                      Print version, type, sizes and digests\n"
    "            --list                      List the archive's entries\n";

/// The message for a damaged piece, behind the progress dots.
std::string DamagedMessage(const char* piece) {
  return "\nError: " + servinst::DamageReport(piece) + "\n";
}

/// One installation run: what it has made so far, so that a failure takes
/// exactly that away again. What it makes lives in the Stage1, whose
/// CleanUp removes it.
class Run {
 public:
  Run(Stage1* stage, const ImagePieces& image, const ArchiveType* type)
      : stage_(stage), image_(image), type_(type) {}
  ~Run() {
    if (helperFd_ >= 0) close(helperFd_);
  }

  /// Ends the run with `message` after removing what this run made.
  [[noreturn]] void Fail(const std::string& message) {
    if (helperFd_ >= 0) close(helperFd_);
    helperFd_ = -1;
    stage_->CleanUp();
    stage_->Bail(-1, message.c_str());
    std::exit(255);  // only if a derived Bail returns
  }

  /// Ends the run by the stop signal that arrived, if one did, after
  /// removing what this run made.
  void StopIfSignalled() {
    const int sig = servinst::StopSignal();
    if (sig == 0) return;
    if (helperFd_ >= 0) close(helperFd_);
    helperFd_ = -1;
    stage_->CleanUp();
    stage_->Report("\nThe installation was stopped; nothing was changed.\n");
    servinst::EndBySignal(sig);
  }

  /// Opens the directory that will hold cvsetup and refuses one where the
  /// unpacked tree could not be written or run.
  void OpenUnpackDir() {
    const char* dir = stage_->unpackDir != nullptr ? stage_->unpackDir : ".";
    stage_->unpackDirFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (stage_->unpackDirFd < 0) {
      Fail(std::string("\nError: cannot use ") + dir + " for unpacking (" + std::strerror(errno) +
           ")\n");
    }
    servinst::FreeSpace fs;
    std::string unread;
    if (!servinst::FreeSpaceOf(stage_->unpackDirFd, &fs, &unread))
      return;  // the steps below will tell
    const char* kind = fs.readOnly ? "read-only" : fs.noExec ? "noexec" : nullptr;
    if (kind == nullptr) return;
    if (stage_->unpackDir == nullptr) {
      Fail(std::string("\nError: the current directory is on a ") + kind +
           " file system: run the image from another directory or give --unpack-dir DIR\n");
    }
    Fail(std::string("\nError: ") + dir + " is on a " + kind +
         " file system: give --unpack-dir another directory\n");
  }

  /// Where cvsetup is made, for messages.
  std::string Where() const {
    if (stage_->unpackDir != nullptr) return stage_->unpackDir;
    return stage_->startDir.empty() ? std::string(".") : stage_->startDir;
  }

  /// What the administrator can do when the unpack directory can't be used.
  std::string WayOut() const {
    return stage_->unpackDir == nullptr
               ? ": run the image from another directory or give --unpack-dir DIR"
               : ": give --unpack-dir another directory";
  }

  /// Refuses to start when the unpacked tree would not fit.
  void CheckRoom() {
    if (stage_->facts == nullptr) return;
    const char* skip = std::getenv(kNoSpaceCheckVariable);
    if (skip != nullptr && std::strcmp(skip, "1") == 0) return;
    const uint64_t needed =
        servinst::RoomNeeded(*type_, stage_->facts->unpackedSize, image_.archiveSize);
    std::string error;
    if (!servinst::CheckRoom(needed, stage_->unpackDirFd, kExtractName, Where(), &error)) {
      Fail("\nError: " + error + "\n");
    }
  }

  /// Takes the unpack directory's lock before anything is written there.
  void Lock() {
    servinst::LockHolder holder;
    std::string error;
    // A held lock is looked at a few times: the watcher of a run that just
    // ended holds it for a moment while it removes that run's ./cvsetup.
    servinst::LockFileOptions options;
    options.busyTries = 10;
    if (servinst::TakeLockFile(stage_->unpackDirFd, kLockFile, options, &stage_->lockFd, &holder,
                               &error)) {
      return;
    }
    // Another user's lock file that a process holds is a run of theirs.
    const bool held = holder.refusal == servinst::LockRefusal::kBusy ||
                      (holder.refusal == servinst::LockRefusal::kForeign && holder.pid > 0);
    if (!held) Fail("\nError: " + error + WayOut() + "\n");
    FailBusy(holder);
  }

  /// The user a refused run names: the holder's when that is not this run's
  /// user, else the owner of another user's lock file; empty for neither.
  static std::string OtherUser(const servinst::LockHolder& holder) {
    if (holder.uidKnown && holder.uid != geteuid()) {
      return holder.user.empty() ? std::to_string(holder.uid) : holder.user;
    }
    if (holder.refusal != servinst::LockRefusal::kForeign) return "";
    return holder.ownerName.empty() ? std::to_string(holder.owner) : holder.ownerName;
  }

  /// Ends the run because another installation holds `holder`'s lock.
  [[noreturn]] void FailBusy(const servinst::LockHolder& holder) {
    std::string message = "\nError: another installation is running in " +
                          (stage_->unpackDir == nullptr ? std::string("this directory")
                                                        : std::string(stage_->unpackDir));
    const std::string user = OtherUser(holder);
    if (!user.empty()) {
      message += " (by user " + user;
      if (holder.pid > 0) message += ", process " + std::to_string(holder.pid);
      message += ")";
    }
    Fail(message + "\n");
  }

  /// Loads the helper where no one else can change it and verifies that copy.
  void LoadHelper() {
    if (image_.helperSize == 0) return;
    const uint8_t* digest = stage_->facts != nullptr ? stage_->facts->helperSha256 : nullptr;
    bool damaged = false;
    std::string error;
    if (!servinst::LoadHelper(image_, stage_->unpackDirFd, digest, &helperFd_, &damaged, &error)) {
      Fail(damaged ? DamagedMessage("helper") : "\nError: " + error + "\n");
    }
  }

  /// Makes ./cvsetup afresh, private to this user, and keeps it open and
  /// locked: the lock marks it in use until the second stage has ended.
  void MakeExtractDir() {
    std::string error;
    servinst::LockHolder holder;
    // A leftover whose lock is held is the tree of a second stage still running.
    const int leftover = openat(stage_->unpackDirFd, kExtractName,
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (leftover >= 0 && !servinst::TryLock(leftover, &holder, &error) &&
        holder.refusal == servinst::LockRefusal::kBusy) {
      close(leftover);
      FailBusy(holder);
    }
    const bool removed = servinst::RemoveTreeAt(stage_->unpackDirFd, kExtractName, &error);
    if (leftover >= 0) close(leftover);
    if (!removed) Fail("\nError: " + error + "\n");
    StopIfSignalled();
    bool made = false;
    const int fd = servinst::MakePrivateDir(stage_->unpackDirFd, kExtractName, &made, &error);
    if (!made) Fail("\nError: mkdir failed");
    if (fd < 0) Fail("\nError: " + error + "\n");
    stage_->extractDirFd = fd;
    if (fchmod(fd, kExtractDirMode) != 0) Fail("\nError: chmod failed");
    if (!servinst::TryLock(fd, &holder, &error)) {
      Fail("\nError: " + error + " " + servinst::layout::kUnpackDirPath + "\n");
    }
  }

  /// Unpacks the archive while a second reader computes its digest; a
  /// damaged archive or a failed extraction leaves nothing behind.
  void Extract() {
    std::string error;
    bool extracted = false;
    {
      servinst::DigestReader digest;
      // Started before the extraction's processes, so that it holds none of their pipes.
      const bool verifying = stage_->facts != nullptr;
      if (verifying && !digest.Start(image_.fd, image_.archiveOffset, image_.archiveSize, &error)) {
        Fail("\nError: " + error + "\n");
      }
      const bool quiet = (stage_->flags & Stage1::kSilent) != 0;
      servinst::DotMeter dots(image_.archiveSize, !quiet);
      extracted = servinst::ExtractArchive(*type_, image_, helperFd_, stage_->extractDirFd, &dots,
                                           quiet, &error);
      StopIfSignalled();
      if (verifying) {
        servinst::Sha256 actual;
        std::string readError;
        if (!digest.Finish(actual, &readError) ||
            !servinst::SameDigest(actual, stage_->facts->archiveSha256)) {
          Fail(DamagedMessage("archive"));
        }
      }
      if (extracted) dots.Complete();
    }
    if (!extracted) Fail("\nError: extraction failed (" + error + ")\n");
    // Whatever the archive's helper did to it, the directory stays private.
    if (fchmod(stage_->extractDirFd, kExtractDirMode) != 0) Fail("\nError: chmod failed");
    close(helperFd_);
    helperFd_ = -1;
  }

 private:
  Stage1* stage_;
  const ImagePieces& image_;
  const ArchiveType* type_;
  int helperFd_ = -1;  ///< the verified helper while it is held
};

/// Opens the image and makes sure its facts fit it; ends the run otherwise.
ImagePieces OpenPieces(Stage1* stage, const ArchiveType& type, int argc, char** argv,
                       uint64_t archiveSize, uint64_t helperSize) {
  const char* self = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
  ImagePieces image;
  std::string error;
  if (!servinst::OpenImage(self, archiveSize, helperSize, &image, &error)) {
    stage->Bail(-1, ("\nError: " + error + "\n").c_str());
  }
  servinst::Facts facts;
  if (stage->facts != nullptr) {
    facts = *stage->facts;
  } else {
    facts.archiveSize = archiveSize;
    facts.helperSize = helperSize;
    std::snprintf(facts.tag, sizeof facts.tag, "%s", type.tag);
  }
  bool cut = false;
  if (servinst::CheckFactsFit(facts, type.NeedsHelper(), image.size, image.stubSize, &cut,
                              &error)) {
    return image;
  }
  if (cut && stage->look == Stage1::kInstall) {
    // The stub counts from the image's end: a cut image has no piece where it looks.
    const uint64_t behindStub = image.size > image.stubSize ? image.size - image.stubSize : 0;
    char message[256];
    std::snprintf(message, sizeof message, "\nError: short read (0/%" PRIu64 " bytes) (%s)\n",
                  archiveSize > behindStub ? archiveSize : helperSize, std::strerror(EINVAL));
    stage->Report(message);
  }
  stage->Bail(-1, ("\nError: " + error + "\n").c_str());
  std::exit(255);  // only if a derived Bail returns
}

/// The arguments for the second stage: `argv` less the first stage's
/// --unpack-dir and its value, null-terminated.
std::vector<char*> SecondStageArgs(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && argv[i] != nullptr && std::strcmp(argv[i], kUnpackDirOption) == 0) {
      if (i + 1 < argc) ++i;
      continue;
    }
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  return args;
}

}  // namespace

void Stage1::Report(const char* message) {
  if (message == nullptr || message[0] == '\0') return;
  if ((flags & kSilent) == 0 && look == kInstall) {
    std::printf("%s", message);
  } else {
    // No dots precede it: drop the separating newline, and end the line.
    const char* text = message[0] == '\n' ? message + 1 : message;
    const size_t len = std::strlen(text);
    std::fprintf((flags & kSilent) != 0 ? stderr : stdout, "%s%s", text,
                 len > 0 && text[len - 1] != '\n' ? "\n" : "");
  }
  std::fflush(nullptr);
}

void Stage1::Bail(int status, const char* message) {
  Report(message);
  std::fflush(nullptr);
  std::exit(status);
}

void Stage1::PrintVersion() { std::printf("%s\n", ServerInstaller::VersionBanner()); }

void Stage1::PrintUsage(const char* progName) {
  std::fprintf(stderr, "\nUsage: %s [options]\n", progName);
  char* help = PackageInfo::CommandLineHelpString();
  std::fprintf(stderr, "\nWhere options are:\n%s\n", help);
  delete[] help;
  std::fprintf(stderr, "%s", kImageOptions);
}

void Stage1::ParseCmdLine(int argc, char** argv) {
  g_szProg = (argc > 0 && argv[0] != nullptr) ? servinst::BaseName(argv[0]) : "";

  static const char* const kVersionWords[] = {"--version", "-v"};
  static const char* const kHelpWords[] = {"--help", "-h", "-?", "/?"};
  static const char* const kSilentWords[] = {"--silent", "-s", "/s"};
  static const char* const kProgressWords[] = {"--progress-only", "-p"};
  static const struct {
    const char* word;
    Look look;
  } kLookWords[] = {{"--check", kCheck}, {"--info", kInfo}, {"--list", kList}};
  auto is_one_of = [](const char* arg, const auto& words) {
    for (const char* w : words) {
      if (std::strcmp(arg, w) == 0) return true;
    }
    return false;
  };

  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    if (is_one_of(argv[i], kVersionWords)) {
      PrintVersion();
      Bail(-1, "");
    }
    if (is_one_of(argv[i], kHelpWords)) {
      PrintVersion();
      PrintUsage("installer");
      Bail(-1, "");
    }
    for (const auto& w : kLookWords) {
      if (look == kInstall && std::strcmp(argv[i], w.word) == 0) look = w.look;
    }
  }
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    if (is_one_of(argv[i], kSilentWords)) flags |= kSilent | kNonInteractive;
    if (is_one_of(argv[i], kProgressWords)) flags |= kNonInteractive;
    if (i > 0 && std::strcmp(argv[i], kUnpackDirOption) == 0) {
      // Its value is a directory, never an option of either stage.
      if (i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != '-' &&
          argv[i + 1][0] != '\0') {
        unpackDir = argv[++i];
      } else {
        optionError = "--unpack-dir needs a directory name";
      }
    }
  }
}

void Stage1::Main(int archiveSize, int helperSize, const char* tag, int argc, char** argv) {
  Main64(archiveSize > 0 ? static_cast<uint64_t>(archiveSize) : 0,
         helperSize > 0 ? static_cast<uint64_t>(helperSize) : 0, tag, argc, argv);
  std::exit(255);  // only if a derived Main64 returns
}

void Stage1::Main64(uint64_t archiveSize, uint64_t helperSize, const char* tag, int argc,
                    char** argv) {
  servinst::RecordCallerSignals();
  if (!servinst::CurrentDir(&startDir)) startDir.clear();
  ParseCmdLine(argc, argv);
  if (optionError != nullptr) Bail(-1, (std::string("\nError: ") + optionError + "\n").c_str());
  if ((flags & kSilent) == 0 && look == kInstall) {
    std::printf("Extracting files for Corvane installation...");
    std::fflush(nullptr);
  }
  const ArchiveType* type = servinst::FindArchiveType(tag);
  if (type == nullptr) Bail(-1, "\nError: Internal error -- unknown archive type\n");
  ImagePieces image = OpenPieces(this, *type, argc, argv, archiveSize, helperSize);
  if (look != kInstall) LookAtImage(image, *type);

  Run run(this, image, type);
  run.OpenUnpackDir();
  run.CheckRoom();
  // From the first thing made on, a stop signal removes what was made.
  servinst::CatchStopSignals();
  run.Lock();
  run.StopIfSignalled();
  run.LoadHelper();
  run.StopIfSignalled();
  run.MakeExtractDir();
  run.StopIfSignalled();
  run.Extract();
  close(image.fd);
  run.StopIfSignalled();

  if ((flags & kSilent) == 0) std::printf("\n");
  std::vector<char*> args = SecondStageArgs(argc, argv);
  RunSecondStage(static_cast<int>(args.size()) - 1, args.data());
  CleanUp();
  Bail(-1, nullptr);
  std::exit(255);  // only if a derived Bail returns
}

void Stage1::RunSecondStage(int argc, char** argv) {
  std::fflush(nullptr);
  servinst::SecondStageFailure failure;
  if (extractDirFd >= 0) {
    // The second stage replaces this program; the watcher removes what is
    // left however it ends (Ctrl-C or a hang-up at a question included).
    std::string error;
    const bool watched =
        servinst::StartCleanUpWatcher(unpackDirFd, kExtractName, extractDirFd, kLockFile, &error);
    // A second stage whose own clean-up leaves a removal for later must not
    // leave one: it could remove the tree of the next run started here.
    if (watched) {
      setenv(servinst::kUnpackWatchedVariable, "1", 1);
    } else {
      unsetenv(servinst::kUnpackWatchedVariable);
    }
    // From here the lock of ./cvsetup, which the second stage inherits, keeps
    // other runs out: the lock file goes now, so that nothing of it is left.
    if (lockFd >= 0) servinst::ReleaseLockFile(unpackDirFd, kLockFile, lockFd, &error);
    lockFd = -1;
    const char* name = facts != nullptr ? facts->secondStage : "";
    if (name[0] != '\0' && (flags & kSilent) == 0) {
      std::printf("Starting the second stage installer %s\n", name);
    }
    servinst::ExecSecondStage(extractDirFd, name, argc, argv, extractDirFd, startDir, &failure);
  }
  if (!failure.found) {
    Report("Warning: second stage installer not found!\n");
  } else {
    Report(
        ("Warning: second stage installer could not be started: " + failure.reason + "\n").c_str());
  }
}

void Stage1::CleanUp() {
  if (extractDirFd >= 0) {
    servinst::RemoveOwnTree(unpackDirFd, kExtractName, extractDirFd);
    close(extractDirFd);
    extractDirFd = -1;
  }
  if (lockFd >= 0) {
    std::string ignored;
    servinst::ReleaseLockFile(unpackDirFd, kLockFile, lockFd, &ignored);
    lockFd = -1;
  }
}
