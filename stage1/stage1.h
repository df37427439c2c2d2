// The first-stage program: unpacks the appended archive and starts the second stage.
#ifndef SERVINST_STAGE1_STAGE1_H
#define SERVINST_STAGE1_STAGE1_H

#include <cstdint>
#include <string>

namespace servinst {
struct Facts;
struct ImagePieces;
struct ArchiveType;
}  // namespace servinst

/// Base name of the running image: points into argv[0] behind its last
/// slash or backslash. Set by Stage1::ParseCmdLine.
extern const char* g_szProg;

/// The first stage. Main and ParseCmdLine call the other operations through
/// the object, so a derived first stage can replace any of them.
class Stage1 {
 public:
  /// Silent bit: no message of the first stage is shown on standard output.
  static constexpr unsigned char kSilent = 1;
  /// Non-interactive bit: kept for the second stage.
  static constexpr unsigned char kNonInteractive = 2;

  /// What an option that looks at the image without installing asks for.
  enum Look : unsigned char { kInstall = 0, kCheck, kInfo, kList };

  Stage1() = default;
  virtual ~Stage1() = default;

  /// Main64 for sizes that fit an int. Never returns.
  [[noreturn]] virtual void Main(int archiveSize, int helperSize, const char* tag, int argc,
                                 char** argv);
  /// Verifies the helper and the archive from the end of the image, unpacks
  /// the archive into ./cvsetup and starts the second stage. Never returns.
  [[noreturn]] virtual void Main64(uint64_t archiveSize, uint64_t helperSize, const char* tag,
                                   int argc, char** argv);
  /// Replaces the process with the second stage the facts name (Bin/setup
  /// when they name none; a named one is announced unless silent), or a
  /// script form of it, inside ./cvsetup, leaving a watcher that removes ./cvsetup and the lock
  /// file once it has ended; returns only when none could be started, after printing why.
  virtual void RunSecondStage(int argc, char** argv);
  /// Prints `message` (unless null; on standard error when silent), flushes
  /// and exits with `status`.
  [[noreturn]] virtual void Bail(int status, const char* message);
  /// Prints the version banner on standard output.
  virtual void PrintVersion();
  /// Prints the usage line and the option help on standard error.
  virtual void PrintUsage(const char* progName);
  /// Sets g_szProg, the flags and `look`; ends the process for --version and --help.
  virtual void ParseCmdLine(int argc, char** argv);
  /// Runs the option in `look` on the image and ends the process: 0 when it
  /// succeeded, 255 otherwise.
  [[noreturn]] virtual void LookAtImage(const servinst::ImagePieces& image,
                                        const servinst::ArchiveType& type);

  /// Prints a message of the first stage: on standard output behind the
  /// progress dots, or as a line of its own (on standard error when the
  /// silent bit is set).
  void Report(const char* message);

  /// The silent and non-interactive bits.
  unsigned char flags = 0;
  /// Set by --check, --info or --list.
  Look look = kInstall;
  /// The image's facts (digests, unpacked size), or null when the caller
  /// has none and the pieces are taken unverified.
  const servinst::Facts* facts = nullptr;
  /// Removes ./cvsetup and the lock file if this run made them; closes their
  /// descriptors.
  void CleanUp();

  /// Descriptor of the lock file in the unpack directory while it is held,
  /// else -1; from the hand-off on, the lock of ./cvsetup itself serves.
  int lockFd = -1;
  /// Where cvsetup is made, from --unpack-dir; null: the start directory.
  const char* unpackDir = nullptr;
  /// A fault on the first stage's own options, or null.
  const char* optionError = nullptr;
  /// The directory where the image was started (absolute; empty when unknown).
  std::string startDir;
  /// The unpack directory while the run uses it, else -1.
  int unpackDirFd = -1;
  /// ./cvsetup as this run made it, locked while this run uses it, else -1.
  int extractDirFd = -1;
};

#endif  // SERVINST_STAGE1_STAGE1_H
