// The first-stage program: unpacks the appended archive and starts the second stage.
#ifndef SERVINST_STAGE1_STAGE1_H
#define SERVINST_STAGE1_STAGE1_H

#include <cstdint>

namespace servinst {
struct Facts;
}

/// Base name of the running image: points into argv[0] behind its last
/// slash or backslash. Set by Stage1::ParseCmdLine.
extern const char* g_szProg;

/// The first stage. Main and ParseCmdLine call the other operations through
/// the object, so a derived first stage can replace any of them.
class Stage1 {
 public:
  /// Silent bit: no message of the first stage is shown.
  static constexpr unsigned char kSilent = 1;
  /// Non-interactive bit: kept for the second stage.
  static constexpr unsigned char kNonInteractive = 2;

  Stage1() = default;
  virtual ~Stage1() = default;

  /// Reads the helper and the archive from the end of the image, unpacks the
  /// archive into ./cvsetup and starts the second stage. Never returns.
  [[noreturn]] virtual void Main(int archiveSize, int helperSize, const char* tag, int argc,
                                 char** argv);
  /// Main for sizes of any length (up to 2^63 bytes each).
  [[noreturn]] virtual void Main64(uint64_t archiveSize, uint64_t helperSize, const char* tag,
                                   int argc, char** argv);
  /// Starts ./Bin/setup (or a script form) inside ./cvsetup; returns only when
  /// none could be started.
  virtual void RunSecondStage(int argc, char** argv);
  /// Prints `message` (unless silent or null), flushes and exits with `status`.
  [[noreturn]] virtual void Bail(int status, const char* message);
  /// Prints the version banner on standard output.
  virtual void PrintVersion();
  /// Prints the usage line and the option help on standard error.
  virtual void PrintUsage(const char* progName);
  /// Sets g_szProg and the flags; ends the process for --version and --help.
  virtual void ParseCmdLine(int argc, char** argv);

  /// The silent and non-interactive bits.
  unsigned char flags = 0;
  /// The image's facts (digests, unpacked size), or null when the caller
  /// has none and the pieces are taken unverified.
  const servinst::Facts* facts = nullptr;
};

#endif  // SERVINST_STAGE1_STAGE1_H
