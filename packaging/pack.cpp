// Packing: the stub with its facts block filled, then the helper, then the archive.
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/digest_list.h"
#include "base/pathutil.h"
#include "image/archive_types.h"
#include "image/facts.h"
#include "image/facts_magic.h"
#include "image/verify.h"
#include "packaging/facts.h"
#include "packaging/packer.h"
#include "packaging/process.h"
#include "packaging/tar_count.h"

namespace mkimage {
namespace {

using servinst::ImageFacts;
using servinst::ShellQuote;

using servinst::ArchiveType;

constexpr size_t kMaxStub = 256u << 20;
constexpr size_t kPipeChunk = 1 << 16;

char g_partial[PATH_MAX];  // the image being written, removed on any failure

std::string Errno() { return std::string(" (") + std::strerror(errno) + ")"; }

/// The tags of the table, as a list for messages: "bz2 zst ...".
std::string TagList(const char* separator) {
  std::string list;
  for (size_t i = 0; i < servinst::kArchiveTypeCount; ++i) {
    list += (i == 0 ? "" : separator) + std::string(servinst::kArchiveTypes[i].tag);
  }
  return list;
}

/// The helper's command line that turns an archive of `tag` into a tar stream.
std::string HelperCommand(const std::string& helper, const ArchiveType& tag) {
  std::string command = "exec " + ShellQuote(helper.c_str());
  for (const char* const* a = tag.decompressArgs; a != nullptr && *a != nullptr; ++a) {
    command += " " + std::string(*a);
  }
  return command;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/// An unnamed temporary file for a child's standard error; -1 when none can be made.
int ErrorFile() {
  FILE* f = std::tmpfile();
  if (f == nullptr) return -1;
  int fd = dup(fileno(f));
  std::fclose(f);
  return fd;
}

/// "what failed: the child's first error line" or with its status.
std::string ChildFailure(const std::string& what, int status, int errFd) {
  std::string line = errFd >= 0 ? FirstLine(errFd) : "";
  if (!line.empty()) return what + ": " + line;
  return what + " (exit status " + std::to_string(status) + ")";
}

/// The helper as a path: taken as it is when it names a file, else looked up on PATH.
bool ResolveHelper(const std::string& given, std::string* path, std::string* err) {
  *path = given;
  if (given.find('/') == std::string::npos && access(given.c_str(), F_OK) != 0) {
    const char* env = std::getenv("PATH");
    std::string dirs = env != nullptr ? env : "";
    path->clear();
    for (size_t at = 0; at <= dirs.size();) {
      size_t end = dirs.find(':', at);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = (end > at ? dirs.substr(at, end - at) : ".") + "/" + given;
      if (access(candidate.c_str(), X_OK) == 0 && !IsDirectory(candidate)) {
        *path = candidate;
        break;
      }
      at = end + 1;
    }
    if (path->empty()) {
      *err = "helper not found: " + given;
      return false;
    }
  }
  struct stat st {};
  if (stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path->c_str(), X_OK) != 0) {
    *err = "helper is not an executable file: " + *path;
    return false;
  }
  return true;
}

/// Runs the helper as the stub will on the tag's probe and compares what comes back.
bool ProbeHelper(const std::string& helper, const ArchiveType& tag, std::string* err) {
  if (tag.probe == nullptr) return true;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    *err = "cannot make a pipe" + Errno();
    return false;
  }
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = StartShell(HelperCommand(helper, tag), in[0], out[1], devnull);
  close(in[0]);
  close(out[1]);
  if (devnull >= 0) close(devnull);
  bool wrote =
      pid > 0 && servinst::WriteAll(in[1], reinterpret_cast<const char*>(tag.probe), tag.probeSize);
  close(in[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (got.size() <= servinst::kProbeTextSize) got.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = pid > 0 ? WaitChild(pid) : -1;
  if (!wrote || status != 0 || got != servinst::kProbeText) {
    *err = "helper failed a -dc round trip: " + helper;
    return false;
  }
  return true;
}

/// Newest modification time of anything in the tree walked by NewestMtime.
time_t g_newest;

int NoteMtime(const char*, const struct stat* st, int, struct FTW*) {
  if (st->st_mtime > g_newest) g_newest = st->st_mtime;
  return 0;
}

/// The time every entry is clamped to: SOURCE_DATE_EPOCH when set, else the
/// newest modification time in the tree (which clamps nothing).
bool ClampTime(const std::string& tree, long long* when, std::string* err) {
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  if (epoch != nullptr && *epoch != '\0') {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(epoch, &end, 10);
    if (*end != '\0' || errno != 0 || v < 0 || !(*epoch >= '0' && *epoch <= '9')) {
      *err = std::string("SOURCE_DATE_EPOCH is not a number of seconds: ") + epoch;
      return false;
    }
    *when = v;
    return true;
  }
  g_newest = 0;
  if (nftw(tree.c_str(), NoteMtime, 32, FTW_PHYS) != 0) {
    *err = "cannot read the tree " + tree + Errno();
    return false;
  }
  *when = g_newest;
  return true;
}

/// The regular files met by ListRegularFiles, relative to the tree's top.
std::vector<std::string> g_regular;
size_t g_treePrefix;

int NoteRegular(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F && S_ISREG(st->st_mode)) g_regular.push_back(path + g_treePrefix);
  return 0;
}

/// The private folder holding the digest list while tar reads it; the folder
/// and the list are removed when it goes.
struct DigestListDir {
  std::string dir;
  ~DigestListDir() {
    if (dir.empty()) return;
    unlink((dir + "/" + servinst::kDistDigestsFile).c_str());
    rmdir(dir.c_str());
  }
};

/// Writes the list of every regular file of `tree` with its mode, size and
/// SHA-256, sorted by path, into a new private folder that `list` then owns.
/// False and `err` when the tree can't be read or the list not written.
bool MakeDigestList(const std::string& top, DigestListDir* list, std::string* err) {
  std::string tree = top;
  while (tree.size() > 1 && tree.back() == '/') tree.pop_back();
  const std::string clash = tree + "/" + servinst::kDistDigestsFile;
  struct stat st {};
  if (lstat(clash.c_str(), &st) == 0) {
    *err = "the tree holds " + clash + ", the name of the digest list the packer adds";
    return false;
  }
  g_regular.clear();
  g_treePrefix = tree.size() + 1;
  if (nftw(tree.c_str(), NoteRegular, 32, FTW_PHYS) != 0) {
    *err = "cannot read the tree " + tree + Errno();
    return false;
  }
  std::vector<std::string> paths;
  paths.swap(g_regular);
  std::sort(paths.begin(), paths.end());
  std::vector<servinst::DigestListEntry> entries;
  for (const std::string& rel : paths) {
    const std::string path = tree + "/" + rel;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat fst {};
    servinst::Sha256 digest;
    std::string why;
    if (fd < 0 || fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) ||
        !servinst::Sha256OfRange(fd, 0, static_cast<uint64_t>(fst.st_size), digest, &why)) {
      *err = "cannot read " + path + (why.empty() ? Errno() : ": " + why);
      if (fd >= 0) close(fd);
      return false;
    }
    close(fd);
    servinst::DigestListEntry e;
    e.mode = fst.st_mode & 07777;
    e.size = static_cast<uint64_t>(fst.st_size);
    e.sha256 = servinst::HexDigest(digest);
    e.path = rel;
    entries.push_back(e);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/servinst-mkimage-list.XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) {  // mode 0700, made afresh
    *err = "cannot make a temporary folder" + Errno();
    return false;
  }
  list->dir = tmpl;
  const std::string file = tmpl + "/" + servinst::kDistDigestsFile;
  const std::string text = servinst::FormatDigestList(entries);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const bool written =
      fd >= 0 && fchmod(fd, 0644) == 0 && servinst::WriteAll(fd, text.data(), text.size());
  if ((fd >= 0 && close(fd) != 0) || !written) {
    *err = "cannot write " + file + Errno();
    return false;
  }
  return true;
}

/// Archives `tree` reproducibly through the tag's compressor, appending the
/// compressed stream to `image` and counting the entries' bytes as they pass.
bool ArchiveTree(const std::string& tree, const ArchiveType& tag, int level,
                 const std::string& addSetup, int image, uint64_t* unpacked, std::string* err) {
  long long when = 0;
  if (!ClampTime(tree, &when, err)) return false;
  DigestListDir list;
  if (!MakeDigestList(tree, &list, err)) return false;
  // The list follows the tree at the top, its mtime clamped like the rest.
  std::string tar = "LC_ALL=C exec tar -C " + ShellQuote(tree.c_str()) +
                    " --sort=name --format=gnu --owner=0 --group=0 --numeric-owner"
                    " --mtime=@" +
                    std::to_string(when) + " --clamp-mtime -cf - . -C " +
                    ShellQuote(list.dir.c_str()) + " ./" + servinst::kDistDigestsFile;
  if (!addSetup.empty()) {
    // The file named setup in its own folder follows the tree as ./Bin/setup;
    // the tree's own entries all begin with "./", so the rename meets no other.
    const std::string dir = addSetup.substr(0, addSetup.rfind('/'));
    tar += " -C " + ShellQuote(dir.c_str()) + " --transform='s,^setup$,./Bin/setup,S' setup";
  }
  std::string compress = tag.compress;
  if (tag.maxLevel > 0) {
    char command[64];
    std::snprintf(command, sizeof command, tag.compress, level);
    compress = command;
  }
  int fromTar[2], toComp[2];
  if (pipe2(fromTar, O_CLOEXEC) != 0 || pipe2(toComp, O_CLOEXEC) != 0) {
    *err = "cannot make a pipe" + Errno();
    return false;
  }
  int tarErr = ErrorFile(), compErr = ErrorFile();
  pid_t tarPid = StartShell(tar, -1, fromTar[1], tarErr);
  pid_t compPid = StartShell("exec " + compress, toComp[0], image, compErr);
  close(fromTar[1]);
  close(toComp[0]);
  TarCounter counter;
  bool fed = tarPid > 0 && compPid > 0;
  std::vector<char> buf(kPipeChunk);
  for (ssize_t n; (n = read(fromTar[0], buf.data(), buf.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    counter.Feed(buf.data(), static_cast<size_t>(n));
    if (fed && !servinst::WriteAll(toComp[1], buf.data(), static_cast<size_t>(n))) fed = false;
  }
  close(fromTar[0]);
  close(toComp[1]);
  int tarStatus = tarPid > 0 ? WaitChild(tarPid) : -1;
  int compStatus = compPid > 0 ? WaitChild(compPid) : -1;
  bool ok = true;
  if (tarStatus != 0) {
    *err = ChildFailure("could not archive " + tree, tarStatus, tarErr);
    ok = false;
  } else if (compStatus != 0 || !fed) {
    *err = ChildFailure("could not compress with " + compress, compStatus, compErr);
    ok = false;
  } else if (!counter.Complete()) {
    *err = "tar wrote an unreadable archive: " + counter.error();
    ok = false;
  }
  if (tarErr >= 0) close(tarErr);
  if (compErr >= 0) close(compErr);
  *unpacked = counter.total();
  return ok;
}

/// Decompresses the archive with `command` and adds up its entries' bytes.
bool CountArchive(const std::string& archive, const std::string& command, const ArchiveType& tag,
                  const TarCounter::Observer& observer, uint64_t* unpacked, std::string* err) {
  int in = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  int out[2];
  if (in < 0 || pipe2(out, O_CLOEXEC) != 0) {
    *err = "cannot read the archive " + archive + Errno();
    if (in >= 0) close(in);
    return false;
  }
  int errFd = ErrorFile();
  pid_t pid = StartShell(command, in, out[1], errFd);
  close(in);
  close(out[1]);
  TarCounter counter;
  counter.set_observer(observer);
  std::vector<char> buf(kPipeChunk);
  for (ssize_t n; (n = read(out[0], buf.data(), buf.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    counter.Feed(buf.data(), static_cast<size_t>(n));
  }
  close(out[0]);
  int status = pid > 0 ? WaitChild(pid) : -1;
  bool ok = status == 0 && counter.Complete();
  if (!ok) {
    *err = "the archive is not a tar archive compressed for tag " + std::string(tag.tag) + ": " +
           (status != 0               ? ChildFailure(command, status, errFd)
            : counter.error().empty() ? "it has no end"
                                      : counter.error());
  }
  if (errFd >= 0) close(errFd);
  *unpacked = counter.total();
  return ok;
}

/// Reads the whole stub; false when it is missing, huge or unreadable.
bool ReadStub(const std::string& path, std::vector<char>* bytes, std::string* err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = "stub not found or not readable: " + path;
    if (fd >= 0) close(fd);
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxStub) {
    close(fd);
    *err = "stub larger than 256 MiB: " + path;
    return false;
  }
  bytes->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes->size()) {
    ssize_t n = read(fd, bytes->data() + got, bytes->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const bool ok = got == bytes->size();
  close(fd);
  if (!ok) *err = "cannot read the stub " + path;
  return ok;
}

/// The size of a regular file, or -1.
long long FileSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

/// Sets *err to `text` and gives false, for checks that end the run.
bool Fail(std::string* err, const std::string& text) {
  *err = text;
  return false;
}

/// The level to pack with: --level checked against the tag's range, or the
/// tag's highest (0 for tags without levels and for ready archives).
bool ChooseLevel(const Options& opts, const ArchiveType& tag, int* level, std::string* err) {
  *level = opts.archive.empty() ? tag.maxLevel : 0;
  if (opts.level.empty()) return true;
  if (tag.maxLevel == 0) {
    std::string levelled;
    for (size_t i = 0; i < servinst::kArchiveTypeCount; ++i) {
      if (servinst::kArchiveTypes[i].maxLevel == 0) continue;
      levelled += (levelled.empty() ? "" : " and ") + std::string(servinst::kArchiveTypes[i].tag);
    }
    return Fail(err, std::string("tag ") + tag.tag + " has no compression levels (--level is for " +
                         levelled + ")");
  }
  if (!opts.archive.empty()) {
    return Fail(err, "--level applies to a --tree; a ready --archive is taken as it is");
  }
  const std::string& text = opts.level;
  const bool digits = text.size() <= 3 && text.find_first_not_of("0123456789") == std::string::npos;
  const int value = digits ? std::atoi(text.c_str()) : -1;
  if (value < tag.minLevel || value > tag.maxLevel) {
    return Fail(err, std::string("--level for tag ") + tag.tag + " must be a number from " +
                         std::to_string(tag.minLevel) + " to " + std::to_string(tag.maxLevel) +
                         ": " + text);
  }
  *level = value;
  return true;
}

/// What a walk of the tree found that lets other local users in while the
/// image unpacks, or runs with another user's rights afterwards.
struct Exposure {
  const char* what;    ///< how the entry is named in a message
  const char* option;  ///< the option that lets it through
  std::string first;   ///< the first such path found
  size_t count = 0;
};
Exposure g_exposures[] = {
    {"world-writable folder without the sticky bit", "--allow-world-writable", {}, 0},
    {"world-writable file", "--allow-world-writable", {}, 0},
    {"set-user-ID or set-group-ID file", "--allow-setid", {}, 0},
};

void Note(Exposure* e, const std::string& path) {
  if (e->count++ == 0) e->first = path;
}

/// Notes an entry of the tree or the archive in g_exposures.
void NoteEntry(const std::string& path, unsigned mode, bool folder, bool file) {
  if (folder && (mode & S_IWOTH) != 0 && (mode & S_ISVTX) == 0) Note(&g_exposures[0], path);
  if (file && (mode & S_IWOTH) != 0) Note(&g_exposures[1], path);
  if (file && (mode & (S_ISUID | S_ISGID)) != 0) Note(&g_exposures[2], path);
}

int NoteExposure(const char* path, const struct stat* st, int type, struct FTW*) {
  NoteEntry(path, st->st_mode, type == FTW_D || type == FTW_DNR,
            type == FTW_F && S_ISREG(st->st_mode));
  return 0;
}

void ClearExposures() {
  for (Exposure& e : g_exposures) {
    e.first.clear();
    e.count = 0;
  }
}

/// Refuses what g_exposures holds unless an option lets it through, which
/// then adds a warning. `where` follows each path (" in the archive").
bool JudgeExposures(const Options& opts, const std::string& where, std::string* warnings,
                    std::string* err) {
  for (const Exposure& e : g_exposures) {
    if (e.count == 0) continue;
    const bool allowed =
        std::strcmp(e.option, "--allow-setid") == 0 ? opts.allowSetid : opts.allowWorldWritable;
    const std::string more =
        e.count > 1 ? " and " + std::to_string(e.count - 1) + " more" : std::string();
    if (!allowed) {
      return Fail(err, std::string(e.what) + ": " + e.first + where + more + " (give " + e.option +
                           " to pack it anyway)");
    }
    *warnings += std::string("servinst-mkimage: warning: packing ") + e.what + " " + e.first +
                 where + more + " (" + e.option + ")\n";
  }
  return true;
}

/// Why the tree has no second stage `name` (Bin/setup when empty) that the
/// stub can start ("" when it has one): an executable file, or one of its
/// script forms. A named second stage must also lie in the tree's own
/// folders, not behind a link.
std::string SecondStageProblem(const std::string& tree, const std::string& given) {
  const std::string name = given.empty() ? servinst::kDefaultSecondStage : given;
  const std::string setup = tree + "/" + name;
  struct stat st {};
  for (size_t slash = name.find('/'); !given.empty() && slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    const std::string folder = tree + "/" + name.substr(0, slash);
    if (lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return name + " lies behind " + folder + ", which is not a folder";
    }
  }
  if (lstat(setup.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return name + " is a folder: " + setup;
    if (!S_ISREG(st.st_mode)) return name + " is not a regular file: " + setup;
    if ((st.st_mode & 0111) == 0) return name + " is not executable: " + setup;
    return "";
  }
  for (const char* script : {".sh", ".pl", ".py"}) {
    if (lstat((setup + script).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return "";
  }
  return "the tree has no second stage: " + setup + " is missing";
}

/// Notes whether the archive entry `name` is the second stage `wanted` or
/// one of its script forms.
void NoteSecondStage(const std::string& wanted, const std::string& name, uint32_t mode, char type,
                     bool* found) {
  const std::string entry = name.compare(0, 2, "./") == 0 ? name.substr(2) : name;
  const bool file = type == '0' || type == '\0' || type == '7' || type == '1';
  if (!file || entry.compare(0, wanted.size(), wanted) != 0) return;
  const std::string suffix = entry.substr(wanted.size());
  if ((suffix.empty() && (mode & 0111) != 0) || suffix == ".sh" || suffix == ".pl" ||
      suffix == ".py") {
    *found = true;
  }
}

/// Refuses a tree that no image should carry unasked: no second stage to
/// start, folders and files that other users could change while it unpacks,
/// and set-id files. What an option let through goes to *warnings.
bool CheckTree(const Options& opts, bool addsSetup, std::string* warnings, std::string* err) {
  if (addsSetup) {
    struct stat st {};
    const std::string bin = opts.tree + "/Bin";
    if (lstat((bin + "/setup").c_str(), &st) == 0) {
      return Fail(err,
                  "the tree has its own Bin/setup, which --with-reference-setup would "
                  "replace: " +
                      bin + "/setup");
    }
    if (lstat(bin.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return Fail(err, "Bin is not a folder, so no Bin/setup can be added: " + bin);
    }
  } else {
    const std::string problem = SecondStageProblem(opts.tree, opts.setup);
    if (!problem.empty() && !opts.setup.empty())
      return Fail(err, "--setup " + opts.setup + ": " + problem);
    if (!problem.empty() && !opts.noSetup) {
      return Fail(err, problem + " (give --no-setup to pack it anyway)");
    }
    if (!problem.empty()) {
      *warnings += "servinst-mkimage: warning: " + problem +
                   "; the image will start no second stage of that name\n";
    }
  }
  ClearExposures();
  if (nftw(opts.tree.c_str(), NoteExposure, 32, FTW_PHYS) != 0) {
    return Fail(err, "cannot read the tree " + opts.tree + Errno());
  }
  return JudgeExposures(opts, "", warnings, err);
}

/// Everything after the options were checked: writes the image under a
/// temporary name in the output's folder and renames it into place.
bool Write(const Options& opts, const ArchiveType& tag, int level, const std::string& addSetup,
           const std::string& secondStage, const std::string& helper, const std::string& stubPath,
           const std::vector<char>& stub, size_t factsAt, std::string* report,
           std::string* warnings, std::string* err) {
  std::string dir = opts.output;
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  if (!IsDirectory(dir)) return Fail(err, "output directory not found: " + dir);
  std::string tmpl = dir + "/.servinst-mkimage.XXXXXX";
  if (tmpl.size() >= sizeof g_partial) return Fail(err, "output path too long: " + opts.output);
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int image = mkostemp(name.data(), O_CLOEXEC);
  if (image < 0) return Fail(err, "cannot create a file in " + dir + Errno());
  std::memcpy(g_partial, name.data(), name.size());

  ImageFacts facts;
  std::memcpy(&facts, stub.data() + factsAt, sizeof facts);
  bool ok = servinst::WriteAll(image, stub.data(), stub.size()) ||
            Fail(err, "cannot write " + opts.output + Errno());
  SHA2_CTX ctx;
  uint64_t helperSize = 0;
  if (ok && !helper.empty()) {
    int in = open(helper.c_str(), O_RDONLY | O_CLOEXEC);
    long long size = FileSize(helper);
    SHA256Init(&ctx);
    std::string copyErr;
    ok = in >= 0 && size >= 0 && CopyDigesting(in, image, size, &ctx, &copyErr);
    if (in >= 0) close(in);
    if (!ok) *err = "cannot copy the helper " + helper + ": " + copyErr;
    helperSize = static_cast<uint64_t>(size);
    SHA256Final(facts.helperSha256, &ctx);
  }
  const uint64_t archiveAt = stub.size() + helperSize;
  uint64_t unpacked = 0;
  if (ok && !opts.tree.empty()) {
    ok = ArchiveTree(opts.tree, tag, level, addSetup, image, &unpacked, err);
  } else if (ok) {
    int in = open(opts.archive.c_str(), O_RDONLY | O_CLOEXEC);
    long long size = FileSize(opts.archive);
    std::string copyErr;
    ok = in >= 0 && size >= 0 && CopyDigesting(in, image, size, nullptr, &copyErr);
    if (in >= 0) close(in);
    if (!ok) *err = "cannot copy the archive " + opts.archive + ": " + copyErr;
    // The archive's entries are judged as the tree's are.
    ClearExposures();
    bool hasSecondStage = false;
    const TarCounter::Observer observe = [&](const std::string& name, uint32_t mode, char type) {
      NoteEntry(name, mode, type == '5', type == '0' || type == '\0' || type == '7');
      if (!secondStage.empty()) NoteSecondStage(secondStage, name, mode, type, &hasSecondStage);
    };
    if (ok && (tag.hostDecompress != nullptr || (tag.IsPipe() && !helper.empty()))) {
      const std::string command =
          tag.hostDecompress != nullptr ? tag.hostDecompress : HelperCommand(helper, tag);
      ok = CountArchive(opts.archive, command, tag, observe, &unpacked, err) &&
           JudgeExposures(opts, " in the archive", warnings, err);
      if (ok && !secondStage.empty() && !hasSecondStage) {
        ok = Fail(err, "--setup " + secondStage + ": the archive holds no executable " +
                           secondStage + " nor a script form of it");
      }
    } else if (ok) {
      // rzt and zip archives are read only by their helper: their own size is
      // all that is known of what they unpack to.
      unpacked = static_cast<uint64_t>(size);
    }
  }
  struct stat st {};
  if (ok && fstat(image, &st) != 0) ok = Fail(err, "cannot stat " + opts.output + Errno());
  const uint64_t archiveSize = ok ? static_cast<uint64_t>(st.st_size) - archiveAt : 0;
  if (ok && archiveSize == 0) ok = Fail(err, "archive is empty: " + opts.archive);
  if (ok) ok = servinst::Sha256OfRange(image, archiveAt, archiveSize, facts.archiveSha256, err);
  if (ok) {
    facts.version = servinst::kFactsVersion;
    facts.filled = servinst::kFactsFilled;
    facts.archiveSize = archiveSize;
    facts.helperSize = helperSize;
    facts.unpackedSize = unpacked;
    facts.level = static_cast<uint8_t>(level);
    std::memset(facts.tag, 0, sizeof facts.tag);
    std::memcpy(facts.tag, tag.tag, std::strlen(tag.tag));
    if (helper.empty()) std::memset(facts.helperSha256, 0, sizeof facts.helperSha256);
    std::memset(facts.padding, 0, sizeof facts.padding);
    std::memset(facts.secondStage, 0, sizeof facts.secondStage);
    std::memcpy(facts.secondStage, secondStage.data(), secondStage.size());
    std::memset(facts.reserved, 0, sizeof facts.reserved);
    ok = (pwrite(image, &facts, sizeof facts, static_cast<off_t>(factsAt)) ==
              static_cast<ssize_t>(sizeof facts) &&
          fchmod(image, 0755) == 0 && fsync(image) == 0) ||
         Fail(err, "cannot write " + opts.output + Errno());
  }
  if (close(image) != 0 && ok) ok = Fail(err, "cannot write " + opts.output + Errno());
  if (ok && rename(name.data(), opts.output.c_str()) != 0) {
    ok = Fail(err, "cannot write " + opts.output + Errno());
  }
  if (!ok) RemovePartialImage();
  g_partial[0] = '\0';
  if (!ok) return false;

  *report = "built " + opts.output + " (" + std::to_string(archiveAt + archiveSize) + " bytes)\n";
  *report += "  stub     " + std::to_string(stub.size()) + " bytes, " + stubPath + "\n";
  if (helper.empty()) {
    *report += "  helper   none\n";
  } else {
    *report += "  helper   " + std::to_string(helperSize) + " bytes, " + helper + "\n";
  }
  *report += "  archive  " + std::to_string(archiveSize) + " bytes, tag " + tag.tag +
             (level > 0 ? ", level " + std::to_string(level) : std::string()) + "\n";
  *report += "  unpacked " + std::to_string(unpacked) + " bytes\n";
  if (!secondStage.empty()) *report += "  setup    " + secondStage + "\n";
  if (!helper.empty())
    *report += "  sha256   helper  " + servinst::HexDigest(facts.helperSha256) + "\n";
  *report += "  sha256   archive " + servinst::HexDigest(facts.archiveSha256) + "\n";
  return true;
}

}  // namespace

void RemovePartialImage() {
  if (g_partial[0] != '\0') unlink(g_partial);
}

bool Pack(const Options& opts, const Layout& layout, std::string* report, std::string* warnings,
          std::string* err) {
  if (opts.output.empty()) return Fail(err, "--output IMAGE is required");
  if (!opts.tree.empty() && !opts.archive.empty()) {
    return Fail(err, "give either --tree or --archive, not both");
  }
  if (opts.tree.empty() && opts.archive.empty()) {
    return Fail(err, "--tree DIR or --archive FILE is required");
  }
  if (!opts.tree.empty() && !IsDirectory(opts.tree)) {
    return Fail(err, "tree not found: " + opts.tree);
  }
  if (!opts.archive.empty() &&
      (FileSize(opts.archive) < 0 || access(opts.archive.c_str(), R_OK) != 0)) {
    return Fail(err, "archive not found or not readable: " + opts.archive);
  }
  if (!opts.archive.empty() && FileSize(opts.archive) == 0) {
    return Fail(err, "archive is empty: " + opts.archive);
  }
  // The table's first row is the default, as the help says.
  const std::string tagName = opts.tag.empty() ? servinst::kArchiveTypes[0].tag : opts.tag;
  const ArchiveType* tag = servinst::FindArchiveType(tagName.c_str());
  if (tag == nullptr) {
    return Fail(err, "unknown archive type tag: " + tagName + " (known: " + TagList(" ") + ")");
  }
  if (!opts.tree.empty() && tag->compress == nullptr) {
    return Fail(err,
                "tag " + tagName + " needs a ready archive made for its helper: use --archive");
  }
  if (IsDirectory(opts.output)) return Fail(err, "output is a directory: " + opts.output);
  int level = 0;
  if (!ChooseLevel(opts, *tag, &level, err)) return false;
  // The default's own name records nothing, so the image is the default's.
  const std::string secondStage = opts.setup == servinst::kDefaultSecondStage ? "" : opts.setup;
  if (!opts.setup.empty()) {
    if (opts.noSetup) return Fail(err, "give either --setup or --no-setup");
    if (opts.withReferenceSetup) return Fail(err, "give either --setup or --with-reference-setup");
    std::string why;
    if (!servinst::CheckSecondStageName(opts.setup.c_str(), &why)) {
      return Fail(err, "--setup " + opts.setup + ": " + why);
    }
  }
  std::string addSetup;
  if (opts.withReferenceSetup) {
    if (opts.tree.empty()) return Fail(err, "--with-reference-setup adds to a --tree only");
    if (opts.noSetup) return Fail(err, "give either --with-reference-setup or --no-setup");
    if (layout.setup.empty()) {
      return Fail(err, "no reference setup installed beside the packer (libexec/servinst/setup)");
    }
    addSetup = layout.setup;
  }

  std::string helper = opts.helper;
  if (helper.empty() && tag->NeedsHelper()) {
    const auto found = layout.helpers.find(tag->bundledHelper != nullptr ? tag->bundledHelper : "");
    if (found != layout.helpers.end()) helper = found->second;
    if (helper.empty()) {
      return Fail(err, "no helper for tag " + tagName + " beside the packer (give --helper PATH)");
    }
  }
  if (helper == "none") {
    if (tag->NeedsHelper()) return Fail(err, "tag " + tagName + " needs a helper");
    helper.clear();
  }
  if (!helper.empty()) {
    std::string resolved;
    if (!ResolveHelper(helper, &resolved, err)) return false;
    helper = resolved;
    if (!ProbeHelper(helper, *tag, err)) return false;
  }

  const std::string stubPath = opts.stub.empty() ? layout.stub : opts.stub;
  if (stubPath.empty()) return Fail(err, "no stub found beside the packer (give --stub PATH)");
  std::vector<char> stub;
  if (!ReadStub(stubPath, &stub, err)) return false;
  size_t factsAt = 0;
  if (!servinst::FindFactsBlock(stub.data(), stub.size(), &factsAt, err)) return false;
  ImageFacts facts;
  std::memcpy(&facts, stub.data() + factsAt, sizeof facts);
  if (facts.filled != 0) {
    return Fail(err,
                "the stub's facts block is already filled (an image given as stub?): " + stubPath);
  }
  // A stub that reads the second stage's name holds the default one in its
  // block as built; an older one would start Bin/setup whatever is recorded.
  if (!secondStage.empty() && std::strncmp(facts.secondStage, servinst::kDefaultSecondStage,
                                           sizeof facts.secondStage) != 0) {
    return Fail(err,
                "the stub does not read the second stage's name (it is older than this "
                "packer), so --setup cannot be used with it: " +
                    stubPath);
  }
  // What the tree holds is judged once the options are known to be sound.
  if (!opts.tree.empty() && !CheckTree(opts, !addSetup.empty(), warnings, err)) return false;
  return Write(opts, *tag, level, addSetup, secondStage, helper, stubPath, stub, factsAt, report,
               warnings, err);
}

}  // namespace mkimage
