/*
 * Keeps and checks the record of an install. Manifest::Add stats one path and digests a regular
 * file's content or a link's target text, and Now supplies the date. Write turns a header,
 * product, version and date lines and one "kind mode digest path" line per entry into text, and
 * puts it in place through a temporary file and a rename. Read parses that format back and rejects
 * any line it doesn't know. Compare re-digests every recorded entry, then walks the tree for files
 * that were never recorded.
 */
#include "servinstlib/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "base/digest_list.h"
#include "base/pathutil.h"
#include "base/tree.h"

namespace manifest {

// kFile lies inside kFolder, and Walk never lists kFolder, so the manifest never reports itself as
// added.
const char kFolder[] = ".vireo-install";
const char kFile[] = ".vireo-install/manifest";

namespace {

/// The first line of every manifest; a later format gets another number.
constexpr const char kHeader[] = "vireo-install-manifest 1";
constexpr size_t kReadBlock = size_t{1} << 20;

// These are the three words Read accepts; a Kind outside the enum is written as "file".
const char* KindWord(Kind kind) {
  switch (kind) {
    case Kind::kFile:
      return "file";
    case Kind::kLink:
      return "link";
    case Kind::kKept:
      return "kept";
  }
  return "file";
}

// Reads errno when called, so it must follow the failing call directly, giving e.g. "cannot read
// /srv/x (No such file or directory)".
std::string SystemError(const std::string& what, const std::string& path) {
  return "cannot " + what + " " + path + " (" + std::strerror(errno) + ")";
}

// readlink adds no NUL and doesn't report truncation, so a result that fills the buffer is taken
// as maybe cut short, and the read is retried with 512, 1024, ... bytes.
bool ReadLink(const std::string& path, std::string* target) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = readlink(path.c_str(), &buf[0], buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      *target = buf;
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

/// Lists `rel` (a folder below `root`) into `out`: files and links, not
/// folders; passes over what `skip` names and folder links without recorded
/// files below them.
void Walk(const std::string& root, const std::string& rel, const std::set<std::string>& linkedDirs,
          const std::function<bool(const std::string&)>& skip, std::vector<std::string>* out) {
  const std::string here = rel.empty() ? root : root + "/" + rel;
  std::vector<std::string> names;
  if (!servinst::ListDirNamesAt(here, &names)) return;
  // Sorting puts the added list in name order within each folder.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = rel.empty() ? name : rel + "/" + name;
    // `skip` gets the path relative to root; a skipped folder is not entered at all.
    if (path == kFolder || (skip && skip(path))) continue;
    struct stat st {};
    if (lstat((root + "/" + path).c_str(), &st) != 0) continue;
    // lstat leaves links unfollowed. A link to a folder is entered only when a recorded path lies
    // below it, any other link is listed like a file, and an entry that vanished is passed over.
    if (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && linkedDirs.count(path) != 0)) {
      Walk(root, path, linkedDirs, skip, out);
    } else {
      out->push_back(path);
    }
  }
}

}  // namespace

const Entry* Manifest::Find(const std::string& path) const {
  for (const Entry& e : entries) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

bool Manifest::Add(const std::string& root, const std::string& rel, bool kept, std::string* err) {
  const std::string path = root + "/" + rel;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    *err = SystemError("record", path);
    return false;
  }
  Entry entry;
  entry.path = rel;
  entry.mode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    std::string target;
    if (!ReadLink(path, &target)) {
      *err = SystemError("read the link", path);
      return false;
    }
    entry.kind = Kind::kLink;
    // The digest is of the target text, not of what the link points to, so a retargeted link shows
    // as changed but an edit to its target does not.
    entry.sha256 = DigestOfText(target);
  } else if (S_ISREG(st.st_mode)) {
    entry.kind = kept ? Kind::kKept : Kind::kFile;
    if (!DigestOfFile(path, &entry.sha256, err)) return false;
  } else {
    *err = path + " is neither a file nor a link";
    return false;
  }
  // A path already recorded is replaced where it stands, so a repeated Add keeps the entry's place
  // and leaves no duplicate.
  for (Entry& e : entries) {
    if (e.path == rel) {
      e = entry;
      return true;
    }
  }
  entries.push_back(entry);
  return true;
}

std::string DigestOfText(const std::string& data) {
  char hex[SHA256_DIGEST_STRING_LENGTH];
  SHA256Data(reinterpret_cast<const uint8_t*>(data.data()), data.size(), hex);
  return hex;
}

bool DigestOfFile(const std::string& path, std::string* hex, std::string* err) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = SystemError("read", path);
    return false;
  }
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadBlock]);
  SHA2_CTX ctx;
  SHA256Init(&ctx);
  for (;;) {
    const ssize_t n = read(fd, buf.get(), kReadBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = SystemError("read", path);
      close(fd);
      return false;
    }
    if (n == 0) break;
    SHA256Update(&ctx, buf.get(), static_cast<size_t>(n));
  }
  close(fd);
  char text[SHA256_DIGEST_STRING_LENGTH];
  SHA256End(&ctx, text);
  *hex = text;
  return true;
}

// EscapeLine runs first; then each remaining control byte becomes \xHH, so a tab gives "\x09".
// Bytes from 0x80 up pass unchanged.
std::string Printable(const std::string& path) {
  std::string out;
  for (char c : servinst::EscapeLine(path)) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// If gmtime_r fails, the result is an empty string.
std::string Now() {
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  struct tm utc {};
  if (gmtime_r(&now, &utc) != nullptr)
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return stamp;
}

bool Write(const std::string& root, const Manifest& m, std::string* err) {
  const std::string folder = root + "/" + kFolder;
  struct stat st {};
  // lstat, so a link in the folder's place is not followed; only ENOENT leads to mkdir, and any
  // other error is reported.
  if (lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT || mkdir(folder.c_str(), 0700) != 0) {
      *err = SystemError("make", folder);
      return false;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    // A link here could send the manifest anywhere.
    *err = folder + " is not a folder";
    return false;
  }
  std::string text = std::string(kHeader) + "\nproduct " + m.product + "\nversion " + m.version +
                     "\ndate " + m.date + "\n";
  for (const Entry& e : m.entries) {
    char mode[8];
    // The mode is at most 07777, so it always takes four octal digits (0755 gives "0755"), the
    // fixed width Read expects.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(e.mode & 07777));
    text += std::string(KindWord(e.kind)) + " " + mode + " " + e.sha256 + " " +
            servinst::EscapeLine(e.path) + "\n";
  }
  // mkostemp replaces the six X's. The temporary file lies in the manifest's own folder, so the
  // rename stays on one file system and swaps in the whole file at once.
  std::string temp = root + "/" + kFile + ".XXXXXX";
  const int fd = mkostemp(&temp[0], O_CLOEXEC);  // O_EXCL: never through a link
  if (fd < 0) {
    *err = SystemError("create a file in", folder);
    return false;
  }
  // The mode is set and the data synced before the rename, so the manifest's name never points at
  // a partly written file.
  const bool written =
      fchmod(fd, 0600) == 0 && servinst::WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  const int writeErrno = errno;
  if (close(fd) != 0 || !written) {
    if (written) errno = writeErrno;
    *err = SystemError("write", temp);
    unlink(temp.c_str());
    return false;
  }
  const std::string path = root + "/" + kFile;
  if (rename(temp.c_str(), path.c_str()) != 0) {
    *err = SystemError("put in place", path);
    unlink(temp.c_str());
    return false;
  }
  // Syncing the folder makes the rename itself durable; a failure here is ignored because the
  // manifest is already in place.
  const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return true;
}

bool Read(const std::string& root, Manifest* m, std::string* err) {
  const std::string path = root + "/" + kFile;
  // O_NOFOLLOW makes a link at the manifest's path fail to open instead of being read through.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *err = SystemError("read", path);
    return false;
  }
  std::string text;
  if (!servinst::ReadAll(fd, &text)) {
    *err = SystemError("read", path);
    close(fd);
    return false;
  }
  close(fd);

  // Parsing goes into a local, so `m` is changed only after the whole file has passed.
  Manifest out;
  size_t lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    if (end == std::string::npos) {
      *err = path + " ends in the middle of a line";
      return false;
    }
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    auto bad = [&]() {
      *err = path + ": line " + std::to_string(lineNo) + " is not a manifest line";
      return false;
    };
    if (lineNo == 1) {
      if (line != kHeader) return bad();
      continue;
    }
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) return bad();
    const std::string word = line.substr(0, blank);
    const std::string rest = line.substr(blank + 1);
    // A product, version or date line may repeat; the last one wins.
    if (word == "product") {
      out.product = rest;
    } else if (word == "version") {
      out.version = rest;
    } else if (word == "date") {
      out.date = rest;
    } else if (word == "file" || word == "link" || word == "kept") {
      // "<mode> <digest> <path>"
      if (rest.size() < 4 + 1 + 64 + 2 || rest[4] != ' ' || rest[4 + 1 + 64] != ' ') return bad();
      // The length check needs at least 4 + 1 + 64 + 2 = 71 characters, so at least one path
      // character follows the digest's space.
      Entry e;
      e.kind = word == "file" ? Kind::kFile : word == "link" ? Kind::kLink : Kind::kKept;
      char* stop = nullptr;
      const std::string mode = rest.substr(0, 4);
      // Exactly four characters are read in base 8, and stop must reach their end: "0644" gives
      // 0644, while "0648" stops at '8' and is rejected.
      e.mode = static_cast<mode_t>(std::strtoul(mode.c_str(), &stop, 8));
      if (*stop != '\0') return bad();
      e.sha256 = rest.substr(5, 64);
      if (e.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) return bad();
      if (!servinst::UnescapeLine(rest.substr(5 + 64 + 1), &e.path) || e.path.empty()) return bad();
      out.entries.push_back(e);
    } else {
      return bad();
    }
  }
  // An empty file fails here; a file holding only the header line gives a manifest with no
  // entries.
  if (lineNo == 0) {
    *err = path + " is empty";
    return false;
  }
  *m = out;
  return true;
}

bool Compare(const std::string& root, const Manifest& m,
             const std::function<bool(const std::string&)>& passOver, Difference* diff,
             std::string* err) {
  struct stat rootSt {};
  // stat follows a link at the root itself; only this failure makes Compare return false.
  if (stat(root.c_str(), &rootSt) != 0 || !S_ISDIR(rootSt.st_mode)) {
    *err = SystemError("read the install directory", root);
    return false;
  }
  *diff = Difference();
  std::set<std::string> recorded;
  std::set<std::string> linkedDirs;  // administrators' links to folders with recorded files
  // Every folder above a recorded path goes into linkedDirs, so "Lib/a/b.so" adds "Lib" and
  // "Lib/a"; Walk uses the set only to decide which links to enter.
  for (const Entry& e : m.entries) {
    recorded.insert(e.path);
    for (size_t slash = e.path.find('/'); slash != std::string::npos;
         slash = e.path.find('/', slash + 1)) {
      linkedDirs.insert(e.path.substr(0, slash));
    }
  }
  for (const Entry& e : m.entries) {
    const std::string path = root + "/" + e.path;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      diff->removed.push_back(e.path);
      continue;
    }
    std::string digest;
    std::string ignored;
    bool same = false;
    if (e.kind == Kind::kLink) {
      std::string target;
      same = S_ISLNK(st.st_mode) && ReadLink(path, &target) && DigestOfText(target) == e.sha256;
    } else {
      // A file must still be regular, with the same permission bits and digest; one that can't be
      // read counts as changed, and its error is dropped.
      same = S_ISREG(st.st_mode) && (st.st_mode & 07777) == e.mode &&
             DigestOfFile(path, &digest, &ignored) && digest == e.sha256;
    }
    if (!same) diff->changed.push_back(e.path);
  }
  std::vector<std::string> present;
  Walk(root, "", linkedDirs, passOver, &present);
  for (const std::string& rel : present) {
    if (recorded.count(rel) == 0) diff->added.push_back(rel);
  }
  // Returns true even when differences were found; the caller checks diff->Empty().
  return true;
}

}  // namespace manifest
