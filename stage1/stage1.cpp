#include "stage1/stage1.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/package_info.h"
#include "base/pathutil.h"
#include "image/facts.h"
#include "image/verify.h"
#include "servinstlib/servinstlib.h"
#include "stage1/extract.h"
#include "stage1/handoff.h"

const char* g_szProg = "";

namespace {

using servinst::ArchiveType;
using servinst::ImagePieces;

// The library's g_szTmpDir names the same directory; the stub keeps its own
// copy so that it links nothing of the installer object.
constexpr const char kExtractDir[] = "./cvsetup";
constexpr const char kHelperFile[] = "xxextract.tmp";
/// Beside the extraction directory, where the start directory itself can't
/// be locked; the lock is held into the second stage.
constexpr const char kLockFile[] = "cvsetup.lock";
constexpr mode_t kExtractDirMode = 0700;
constexpr const char kNoSpaceCheckVariable[] = "SERVINST_NO_SPACE_CHECK";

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
/// exactly that away again.
class Run {
 public:
  Run(Stage1* stage, const ImagePieces& image, const ArchiveType* type)
      : stage_(stage), image_(image), type_(type) {}

  /// Ends the run with `message` after removing the helper and the
  /// extraction directory if this run made them.
  [[noreturn]] void Fail(const std::string& message) {
    servinst::RemoveWatchedFile();
    if (madeDir_) servinst::RemoveTree(kExtractDir);
    stage_->Bail(-1, message.c_str());
    std::exit(255);  // only if a derived Bail returns
  }

  /// Refuses to start when the unpacked tree would not fit.
  void CheckRoom() {
    if (stage_->facts == nullptr) return;
    const char* skip = std::getenv(kNoSpaceCheckVariable);
    if (skip != nullptr && std::strcmp(skip, "1") == 0) return;
    const uint64_t needed = servinst::RoomNeeded(*type_, stage_->facts->unpackedSize,
                                                 image_.helperSize, image_.archiveSize);
    std::string error;
    if (!servinst::CheckRoom(needed, kExtractDir, &error)) Fail("\nError: " + error + "\n");
  }

  /// Takes the start directory's lock before anything is written.
  void Lock() {
    bool busy = false;
    std::string error;
    stage_->lockFd = servinst::LockStartDirectory(kLockFile, &busy, &error);
    if (stage_->lockFd < 0) Fail("\nError: " + error + "\n");
  }

  /// Verifies the helper, then writes it as xxextract.tmp in the start directory.
  void WriteHelper() {
    if (image_.helperSize == 0) return;
    if (!VerifyHelper(stage_, image_)) Fail(DamagedMessage("helper"));
    std::string cwd;
    if (!servinst::CurrentDir(&cwd)) {
      Fail(std::string("\nError: cannot read the working directory (") + std::strerror(errno) +
           ")\n");
    }
    helper_ = cwd + "/" + kHelperFile;
    servinst::RemoveOnSignal(helper_.c_str());
    std::string error;
    if (!servinst::WriteHelper(image_, kHelperFile, &error)) Fail("\nError: " + error + "\n");
  }

  /// Makes ./cvsetup afresh.
  void MakeExtractDir() {
    servinst::RemoveTree(kExtractDir);
    if (mkdir(kExtractDir, kExtractDirMode) != 0) Fail("\nError: mkdir failed");
    madeDir_ = true;
    if (chmod(kExtractDir, kExtractDirMode) != 0) Fail("\nError: chmod failed");
  }

  /// Unpacks the archive while a second reader computes its digest; a
  /// damaged archive or a failed extraction leaves nothing behind.
  void Extract() {
    servinst::DigestReader digest;
    std::string error;
    // Started before the extraction's processes, so that it holds none of their pipes.
    const bool verifying = stage_->facts != nullptr;
    if (verifying && !digest.Start(image_.fd, image_.archiveOffset, image_.archiveSize, &error)) {
      Fail("\nError: " + error + "\n");
    }
    const bool quiet = (stage_->flags & Stage1::kSilent) != 0;
    servinst::DotMeter dots(image_.archiveSize, !quiet);
    const bool extracted =
        servinst::ExtractArchive(*type_, image_, helper_, kExtractDir, &dots, quiet, &error);
    if (verifying) {
      servinst::Sha256 actual;
      std::string readError;
      if (!digest.Finish(actual, &readError) ||
          !servinst::SameDigest(actual, stage_->facts->archiveSha256)) {
        Fail(DamagedMessage("archive"));
      }
    }
    if (!extracted) Fail("\nError: extraction failed (" + error + ")\n");
    dots.Complete();
    servinst::RemoveWatchedFile();
  }

  /// True when the helper's bytes match the recorded digest (or none is recorded).
  static bool VerifyHelper(Stage1* stage, const ImagePieces& image) {
    return stage->facts == nullptr || image.helperSize == 0 ||
           servinst::RangeMatches(image.fd, image.helperOffset, image.helperSize,
                                  stage->facts->helperSha256);
  }

 private:
  Stage1* stage_;
  const ImagePieces& image_;
  const ArchiveType* type_;
  std::string helper_;  ///< absolute path of the helper while it exists
  bool madeDir_ = false;
};

/// Opens the image and makes sure both pieces are there; ends the run otherwise.
ImagePieces OpenPieces(Stage1* stage, int argc, char** argv, uint64_t archiveSize,
                       uint64_t helperSize) {
  const char* self = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
  ImagePieces image;
  uint64_t shortBy = 0;
  std::string error;
  if (!servinst::OpenImage(self, archiveSize, helperSize, &image, &shortBy, &error)) {
    stage->Bail(-1, ("\nError: " + error + "\n").c_str());
  }
  if (shortBy > 0) {
    // The stub counts from the image's end: a cut image has no piece where it looks.
    const bool helperCut = image.size >= archiveSize;
    char message[256];
    std::snprintf(message, sizeof message, "\nError: short read (0/%" PRIu64 " bytes) (%s)\n",
                  helperCut ? helperSize : archiveSize, std::strerror(EINVAL));
    stage->Report(message);
    stage->Bail(-1, DamagedMessage(helperCut ? "helper" : "archive").c_str());
  }
  return image;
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
  ParseCmdLine(argc, argv);
  if ((flags & kSilent) == 0 && look == kInstall) {
    std::printf("Extracting files for Corvane installation...");
    std::fflush(nullptr);
  }
  const ArchiveType* type = servinst::FindArchiveType(tag);
  if (type == nullptr) Bail(-1, "\nError: Internal error -- unknown archive type\n");
  ImagePieces image = OpenPieces(this, argc, argv, archiveSize, helperSize);
  if (look != kInstall) LookAtImage(image, *type);

  Run run(this, image, type);
  run.CheckRoom();
  run.Lock();
  run.WriteHelper();
  run.MakeExtractDir();
  run.Extract();
  close(image.fd);

  if ((flags & kSilent) == 0) std::printf("\n");
  RunSecondStage(argc, argv);
  Bail(-1, nullptr);
  std::exit(255);  // only if a derived Bail returns
}

void Stage1::RunSecondStage(int argc, char** argv) {
  std::fflush(nullptr);
  bool found = false;
  std::string reason;
  servinst::StartSecondStage(kExtractDir, argc, argv, lockFd, &found, &reason);
  if (!found) {
    Report("Warning: second stage installer not found!\n");
  } else {
    Report(("Warning: second stage installer could not be started: " + reason + "\n").c_str());
  }
}
