#include "stage1/stage1.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "servinstlib/pathutil.h"
#include "servinstlib/servinstlib.h"
#include "stage1/package_info.h"

const char* g_szProg = "";

namespace {

// The library's g_szTmpDir names the same directory; the stub keeps its own
// copy so that it links nothing of the installer object.
constexpr const char kExtractDir[] = "./cvsetup";
constexpr const char kHelperFile[] = "xxextract.tmp";
constexpr mode_t kExtractDirMode = 0700;
constexpr mode_t kExecMode = 0755;
constexpr int kDotCount = 20;
constexpr size_t kCopyBlock = size_t{64} * 1024;

/// How an archive type is unpacked.
struct ArchiveType {
  const char* tag;
  bool pipe;                ///< fed into a pipeline, or written to a file first
  bool needsHelper;         ///< the command runs the appended helper
  const char* archiveFile;  ///< name of the archive file inside the extraction directory
};

constexpr ArchiveType kArchiveTypes[] = {
    {"bz2", true, true, nullptr},          {"tgz", true, false, nullptr},
    {"tz", true, false, nullptr},          {"rzt", false, true, "tsarchive.rzt"},
    {"zip", false, true, "tsarchive.zip"},
};

/// The extraction command for `type`; paths are quoted for the shell. A
/// pipeline enters the extraction directory with && so that tar never
/// unpacks anywhere else.
std::string ExtractCommand(const ArchiveType& type, const std::string& helper) {
  const std::string dir = servinst::ShellQuote(kExtractDir);
  const std::string tool = servinst::ShellQuote(helper.c_str());
  const std::string tag = type.tag;
  if (tag == "bz2") return tool + " -dc | (cd " + dir + " && tar xof -)";
  if (tag == "tgz") return "gunzip -c | (cd " + dir + " && tar xof -)";
  if (tag == "tz") return "uncompress | (cd " + dir + " && tar xof -)";
  const std::string file = servinst::ShellQuote(type.archiveFile);
  if (tag == "rzt") return "cd " + dir + " && " + tool + " -xvf " + file + "; rm -f " + file;
  return "cd " + dir + " && " + tool + " " + file + "; rm -f " + file + "\n";
}

/// Absolute path of the temporary helper while it exists; read by the
/// signal handler, so it is never freed while set.
const char* volatile g_helperToRemove = nullptr;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void RemoveHelperAndReraise(int sig) {
  const char* path = g_helperToRemove;
  if (path != nullptr) unlink(path);
  signal(sig, SIG_DFL);
  raise(sig);
}

void WatchHelperFile(const char* path) {
  g_helperToRemove = path;
  for (int sig : kCleanupSignals) signal(sig, RemoveHelperAndReraise);
}

/// Removes the temporary helper, if one was made, and stops watching for it.
void RemoveHelperFile() {
  for (int sig : kCleanupSignals) signal(sig, SIG_DFL);
  const char* path = g_helperToRemove;
  g_helperToRemove = nullptr;
  if (path != nullptr) unlink(path);
}

/// Copies `count` bytes from `in` (at its current position) to `out`.
/// Returns the number of bytes read from `in`; stops early when the reading
/// or the writing fails (`*writeFailed` tells which).
size_t CopyBytes(FILE* in, FILE* out, size_t count, bool* writeFailed) {
  static char block[kCopyBlock];
  size_t done = 0;
  while (done < count) {
    size_t want = count - done < kCopyBlock ? count - done : kCopyBlock;
    size_t got = std::fread(block, 1, want, in);
    if (got > 0 && std::fwrite(block, 1, got, out) != got) {
      *writeFailed = true;
      return done + got;
    }
    done += got;
    if (got < want) break;
  }
  return done;
}

/// Positions `in` at `fromEnd` bytes before the end of a file of `size`
/// bytes and says how many of the wanted bytes are there (0 when the file is
/// shorter than `fromEnd`, with errno set as a failed seek sets it).
size_t SeekFromEnd(FILE* in, long size, long fromEnd, size_t want) {
  if (fromEnd > size || std::fseek(in, -fromEnd, SEEK_END) != 0) {
    errno = EINVAL;
    return 0;
  }
  return want;
}

}  // namespace

void Stage1::Bail(int status, const char* message) {
  if ((flags & kSilent) == 0 && message != nullptr) {
    std::printf("%s", message);
    std::fflush(nullptr);
  }
  std::exit(status);
}

void Stage1::PrintVersion() { std::printf("%s\n", ServerInstaller::VersionBanner()); }

void Stage1::PrintUsage(const char* progName) {
  std::fprintf(stderr, "\nUsage: %s [options]\n", progName);
  char* help = PackageInfo::CommandLineHelpString();
  std::fprintf(stderr, "\nWhere options are:\n%s\n", help);
  delete[] help;
}

void Stage1::ParseCmdLine(int argc, char** argv) {
  g_szProg = (argc > 0 && argv[0] != nullptr) ? servinst::BaseName(argv[0]) : "";

  static const char* const kVersionWords[] = {"--version", "-v"};
  static const char* const kHelpWords[] = {"--help", "-h", "-?", "/?"};
  static const char* const kSilentWords[] = {"--silent", "-s", "/s"};
  static const char* const kProgressWords[] = {"--progress-only", "-p"};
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
}

void Stage1::Main64(uint64_t archiveSize, uint64_t helperSize, const char* tag, int argc,
                    char** argv) {
  int exitStatus = 0;
  ParseCmdLine(argc, argv);
  const bool quiet = (flags & kSilent) != 0;

  if (!quiet) {
    std::printf("Extracting files for Corvane installation...");
    std::fflush(nullptr);
  }

  // A name without a slash was found through a PATH search and need not
  // name this file in the working directory; the kernel knows the real one.
  const char* self = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
  FILE* image = nullptr;
  if (std::strchr(self, '/') != nullptr) image = std::fopen(self, "r");
  if (image == nullptr) image = std::fopen("/proc/self/exe", "r");
  if (image == nullptr && self[0] != '\0') image = std::fopen(self, "r");
  if (image == nullptr) {
    std::string msg =
        std::string("\nError: cannot open the installer image (") + std::strerror(errno) + ")\n";
    Bail(-1, msg.c_str());
  }
  struct stat st {};
  long imageSize = fstat(fileno(image), &st) == 0 ? static_cast<long>(st.st_size) : 0;

  const size_t A = archiveSize;
  const size_t H = helperSize;
  std::string helperPath;  // empty when no helper is appended
  if (H != 0) {
    std::string cwd;
    if (!servinst::CurrentDir(&cwd)) {
      std::string msg = std::string("\nError: cannot read the working directory (") +
                        std::strerror(errno) + ")\n";
      Bail(-1, msg.c_str());
    }
    helperPath = cwd + "/" + kHelperFile;
    size_t avail = SeekFromEnd(image, imageSize, static_cast<long>(A + H), H);
    int savedErrno = errno;

    // Never write through a link or file planted at the helper's name.
    FILE* helper = servinst::CreateFreshFile(kHelperFile, 0700);
    if (helper == nullptr) {
      std::string msg = std::string("\nError: cannot create ") + kHelperFile + " (" +
                        std::strerror(errno) + ")\n";
      Bail(-1, msg.c_str());
    }
    WatchHelperFile(helperPath.c_str());
    bool writeFailed = false;
    size_t got = avail > 0 ? CopyBytes(image, helper, avail, &writeFailed) : 0;
    if (got < avail) savedErrno = errno;
    if (std::fclose(helper) != 0) writeFailed = true;
    if (got < H) {
      if (!quiet) {
        std::printf("\nError: short read (%d/%d bytes) (%s)\n", static_cast<int>(got),
                    static_cast<int>(H), std::strerror(savedErrno));
      }
      exitStatus = -1;
    }
    if (writeFailed) {
      RemoveHelperFile();
      std::string msg = std::string("\nError: cannot write ") + kHelperFile + "\n";
      Bail(-1, msg.c_str());
    }
    chmod(kHelperFile, kExecMode);
  }

  size_t available = SeekFromEnd(image, imageSize, static_cast<long>(A), A);
  if (available < A) {
    if (!quiet) {
      std::printf("\nError: short read (%d/%d bytes) (%s)\n", static_cast<int>(available),
                  static_cast<int>(A), std::strerror(errno));
    }
    exitStatus = -1;
  }

  // From here on a fatal error also takes the temporary helper away.
  auto fail = [this](const char* message) {
    RemoveHelperFile();
    Bail(-1, message);
  };
  std::system("rm -rf ./cvsetup");
  if (mkdir(kExtractDir, kExtractDirMode) != 0) fail("\nError: mkdir failed");
  if (chmod(kExtractDir, kExtractDirMode) != 0) fail("\nError: chmod failed");

  const ArchiveType* type = nullptr;
  for (const ArchiveType& t : kArchiveTypes) {
    if (std::strcmp(tag, t.tag) == 0) {
      type = &t;
      break;
    }
  }
  if (type == nullptr) fail("\nError: Internal error -- unknown archive type\n");
  const std::string command = ExtractCommand(*type, helperPath);

  // A decompressor that dies early must not kill us through SIGPIPE: the
  // failed write is seen and reported instead.
  signal(SIGPIPE, SIG_IGN);
  FILE* sink = nullptr;
  std::string archivePath;
  if (type->pipe) {
    sink = popen(command.c_str(), "w");
  } else {
    archivePath = std::string(kExtractDir) + "/" + type->archiveFile;
    sink = servinst::CreateFreshFile(archivePath.c_str(), 0600);
  }
  if (sink == nullptr) {
    std::string msg =
        std::string("\nError: cannot start the extraction (") + std::strerror(errno) + ")\n";
    fail(msg.c_str());
  }

  size_t chunk = A / kDotCount;
  if (chunk == 0) chunk = 1;
  bool feedFailed = false;
  for (size_t written = 0; written < available && !feedFailed;) {
    if (!quiet) {
      std::printf(".");
      std::fflush(nullptr);
    }
    size_t next = written + chunk;
    size_t size = next > A ? A - written : chunk;
    size_t got = CopyBytes(image, sink, size, &feedFailed);
    if (got < size) feedFailed = true;
    written = next;
  }
  std::fclose(image);

  bool extracted = true;
  if (type->pipe) {
    int status = pclose(sink);
    extracted = !feedFailed && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  } else {
    if (std::fclose(sink) != 0) feedFailed = true;
    extracted = !feedFailed;
    if (extracted) {
      if (!quiet) std::printf("\nDecompressing files... (please wait)\n");
      std::fflush(nullptr);
      std::system(command.c_str());
    }
  }
  signal(SIGPIPE, SIG_DFL);

  RemoveHelperFile();
  if (!extracted) {
    // Nothing half-unpacked is handed over.
    std::system("rm -rf ./cvsetup");
    Bail(-1, "\nError: extraction failed\n");
  }

  if (!quiet) std::printf("\n");
  RunSecondStage(argc, argv);
  std::exit(exitStatus);
}

void Stage1::RunSecondStage(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  std::fflush(nullptr);

  struct Candidate {
    const char* suffix;
    const char* interpreter;  ///< null: the file itself is run
  };
  static constexpr Candidate kCandidates[] = {
      {"", nullptr}, {".sh", "bash"}, {".pl", "perl"}, {".py", "python"}};

  if (chdir(kExtractDir) == 0) {
    for (const Candidate& c : kCandidates) {
      std::string pathText = std::string(".") + "/" + "Bin/setup" + c.suffix;
      char* path = pathText.data();
      struct stat st {};
      if (stat(path, &st) != 0) continue;
      if (c.interpreter == nullptr) {
        chmod(path, kExecMode);
        args[0] = path;
        execvp(path, args.data());
      } else {
        std::vector<char*> scriptArgs;
        scriptArgs.push_back(const_cast<char*>(c.interpreter));
        scriptArgs.push_back(path);
        for (int i = 1; i < argc; ++i) scriptArgs.push_back(argv[i]);
        scriptArgs.push_back(nullptr);
        execvp(c.interpreter, scriptArgs.data());
      }
    }
  }

  if ((flags & kSilent) == 0) {
    std::printf("Warning: second stage installer not found!\n");
    std::fflush(nullptr);
  }
}
