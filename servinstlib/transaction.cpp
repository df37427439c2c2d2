#include "servinstlib/transaction.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "base/pathutil.h"
#include "base/tree.h"

namespace {

/// Prefix of the private folder that holds what an install moved aside.
constexpr const char kAsidePrefix[] = ".setup-undo.";
/// The journal inside the aside folder.
constexpr const char kJournalName[] = "journal";
/// Every journal record starts with these two bytes, then its type, the
/// payload's length and the CRC-32 of type and payload (both little-endian).
constexpr char kRecordMagic[2] = {'V', 'J'};
constexpr size_t kHeaderSize = 2 + 1 + 4 + 4;
/// No record holds more than two paths; anything longer is a torn length.
constexpr uint32_t kMaxPayload = 3 * PATH_MAX;

constexpr char kBeginRecord = 'B';
constexpr char kMovedRecord = 'M';
constexpr char kCreatedRecord = 'C';
constexpr char kModeRecord = 'P';
constexpr char kCommitRecord = 'K';
/// Names the record of a change that a rollback has undone.
constexpr char kUndoneRecord = 'U';

uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t GetU32(const std::string& in, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

bool Present(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

/// Removes `path` and, for a folder, everything under it, never following a
/// link. True when nothing is left there.
bool RemoveTree(const std::string& path) {
  std::string ignored;
  servinst::RemoveTree(path, &ignored);
  return !Present(path);
}

/// Syncs the folder `path`, so that the names made in it last.
void SyncFolder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

std::string BaseOf(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

std::string Why(const std::string& what, const std::string& path) {
  return what + " " + path + " (" + std::strerror(errno) + ")";
}

void AddFailure(std::string* failed, const std::string& what) {
  *failed += (failed->empty() ? "" : "; ") + what;
}

/// One record read back from a journal.
struct Record {
  char type;
  std::vector<std::string> fields;
};

/// The whole records of the journal at `path`, in order. A record cut short,
/// or one whose checksum does not match, ends the list: it was being written
/// when its run died, so the change it announces was never begun.
bool ReadJournal(const std::string& path, std::vector<Record>* out, off_t* wholeBytes,
                 std::string* err) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *err = Why("cannot read", path);
    return false;
  }
  std::string bytes;
  if (!servinst::ReadAll(fd, &bytes)) {
    *err = Why("cannot read", path);
    close(fd);
    return false;
  }
  close(fd);
  size_t at = 0;
  while (bytes.size() - at >= kHeaderSize) {
    if (bytes[at] != kRecordMagic[0] || bytes[at + 1] != kRecordMagic[1]) break;
    const char type = bytes[at + 2];
    const uint32_t length = GetU32(bytes, at + 3);
    const uint32_t crc = GetU32(bytes, at + 7);
    if (length > kMaxPayload || bytes.size() - at - kHeaderSize < length) break;
    const std::string payload = bytes.substr(at + kHeaderSize, length);
    if (Crc32(std::string(1, type) + payload) != crc) break;
    Record record{type, {}};
    size_t pos = 0;
    while (pos <= payload.size()) {
      size_t end = payload.find('\0', pos);
      if (end == std::string::npos) end = payload.size();
      record.fields.push_back(payload.substr(pos, end - pos));
      pos = end + 1;
    }
    out->push_back(std::move(record));
    at += kHeaderSize + length;
  }
  *wholeBytes = static_cast<off_t>(at);
  return true;
}

/// The numbers of the records whose changes a rollback has undone.
std::set<long> Undone(const std::vector<Record>& records) {
  std::set<long> undone;
  for (const Record& r : records) {
    if (r.type == kUndoneRecord && !r.fields.empty()) undone.insert(std::atol(r.fields[0].c_str()));
  }
  return undone;
}

}  // namespace

InstallTransaction::InstallTransaction(std::string root, Journal journal)
    : root_(std::move(root)), journal_(std::move(journal)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

InstallTransaction::~InstallTransaction() {
  if (journalFd_ >= 0) close(journalFd_);
}

std::string InstallTransaction::Abs(const std::string& rel) const {
  if (rel.empty()) return root_;
  return root_ == "/" ? "/" + rel : root_ + "/" + rel;
}

void InstallTransaction::Note(const std::string& line) const {
  if (journal_) journal_(line);
}

bool InstallTransaction::Record(char type, const std::vector<std::string>& fields,
                                std::string* err) {
  if (journalFd_ < 0) return true;  // before Begin there is nothing to undo in the folder
  std::string payload;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) payload.push_back('\0');
    payload += fields[i];
  }
  std::string bytes(kRecordMagic, sizeof kRecordMagic);
  bytes.push_back(type);
  PutU32(&bytes, static_cast<uint32_t>(payload.size()));
  PutU32(&bytes, Crc32(std::string(1, type) + payload));
  bytes += payload;
  ++records_;  // a record cut short still takes its number: the next run counts it too
  if (!servinst::WriteAll(journalFd_, bytes.data(), bytes.size()) || fdatasync(journalFd_) != 0) {
    const std::string why = Why("cannot write the journal in", Abs(aside_));
    if (err != nullptr) *err = why;
    return false;
  }
  return true;
}

bool InstallTransaction::MakeRoot(std::string* err) {
  for (size_t slash = root_.find('/', 1);; slash = root_.find('/', slash + 1)) {
    const std::string level = root_.substr(0, slash);
    if (!level.empty() && !Present(level)) {
      if (mkdir(level.c_str(), 0755) != 0) {
        *err = Why("cannot create the install directory", level);
        return false;
      }
      madeLevels_.push_back(level);
      Note("created " + level);
    }
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *err = root_ + " is not a directory";
    return false;
  }
  return true;
}

bool InstallTransaction::Begin(std::string* err) {
  std::string tmpl = Abs(std::string(kAsidePrefix) + "XXXXXX");
  if (mkdtemp(&tmpl[0]) == nullptr) {
    *err = Why("cannot create a folder in", root_);
    return false;
  }
  const std::string journal = tmpl + "/" + kJournalName;
  const int fd =
      open(journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err = Why("cannot create", journal);
    rmdir(tmpl.c_str());
    return false;
  }
  aside_ = BaseOf(tmpl);
  journalFd_ = fd;
  if (!Record(
          kBeginRecord,
          {std::to_string(static_cast<long long>(std::time(nullptr))), std::to_string(getpid())},
          err)) {
    close(journalFd_);
    journalFd_ = -1;
    unlink(journal.c_str());
    rmdir(tmpl.c_str());
    aside_.clear();
    return false;
  }
  // The journal is found by its folder's name: both names must last.
  SyncFolder(tmpl);
  SyncFolder(root_);
  Note("created " + tmpl);
  return true;
}

bool InstallTransaction::Move(const std::string& from, const std::string& to, std::string* err) {
  if (!Record(kMovedRecord, {from, to}, err)) return false;
  if (std::rename(Abs(from).c_str(), Abs(to).c_str()) != 0) {
    *err = Why("cannot move", Abs(from)) + " to " + Abs(to);
    return false;
  }
  steps_.push_back({Kind::kMoved, from, to, 0, records_ - 1});
  Note("moved " + Abs(from) + " to " + Abs(to));
  return true;
}

bool InstallTransaction::PutAside(const std::string& rel, std::string* err) {
  if (aside_.empty()) {
    *err = "nothing can be moved aside before the transaction begins";
    return false;
  }
  if (!Present(Abs(rel))) return true;
  const std::string to = aside_ + "/" + std::to_string(++asideCount_) + "-" + BaseOf(rel);
  return Move(rel, to, err);
}

bool InstallTransaction::Backup(const std::string& name, std::string* err) {
  const std::string old = name + ".old";
  if (!PutAside(old, err)) return false;
  if (!Present(Abs(name))) return true;
  return Move(name, old, err);
}

bool InstallTransaction::KeepMode(const std::string& rel, std::string* err) {
  // A link the administrator made to a folder is followed: its target's mode
  // is the one the install may change.
  struct stat st {};
  if (stat(Abs(rel).c_str(), &st) != 0) return true;
  char mode[16];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
  if (!Record(kModeRecord, {rel, mode}, err)) return false;
  steps_.push_back({Kind::kMode, rel, std::string(), st.st_mode & 07777, records_ - 1});
  return true;
}

bool InstallTransaction::WillCreate(const std::string& rel, std::string* err) {
  if (!Record(kCreatedRecord, {rel}, err)) return false;
  steps_.push_back({Kind::kCreated, rel, std::string(), 0, records_ - 1});
  Note("creating " + Abs(rel));
  return true;
}

void InstallTransaction::Undo(std::string* failed) {
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
    const std::string path = Abs(step->rel);
    const std::string before = *failed;
    switch (step->kind) {
      case Kind::kCreated:
        if (!Present(path)) break;
        if (RemoveTree(path)) {
          Note("removed " + path);
        } else {
          AddFailure(failed, Why("cannot remove", path));
        }
        break;
      case Kind::kMoved: {
        const std::string from = Abs(step->other);
        if (!Present(from)) {
          // The move never happened (its run died first), or was undone.
          if (!Present(path))
            AddFailure(failed, path + " and its copy " + from + " are both missing");
          break;
        }
        // Whatever took the name meanwhile was recorded as created after the
        // move and is gone by now; anything else is not ours to replace.
        if (Present(path)) {
          errno = EEXIST;
          AddFailure(failed, Why("cannot move back", from) + " to " + path);
        } else if (std::rename(from.c_str(), path.c_str()) == 0) {
          Note("restored " + path);
        } else {
          AddFailure(failed, Why("cannot move back", from) + " to " + path);
        }
        break;
      }
      case Kind::kMode:
        if (!Present(path)) break;
        if (chmod(path.c_str(), step->mode) != 0) {
          AddFailure(failed, Why("cannot restore the mode of", path));
        }
        break;
    }
    // Once the earlier Bin is back, a second undo of "created Bin" would
    // remove it: what is undone is never undone again.
    if (*failed == before) Record(kUndoneRecord, {std::to_string(step->seq)}, nullptr);
  }
  steps_.clear();
}

bool InstallTransaction::DropAside(std::string* err) {
  if (journalFd_ >= 0) {
    close(journalFd_);
    journalFd_ = -1;
  }
  if (aside_.empty()) return true;
  const std::string folder = Abs(aside_);
  // The journal goes last: a run that dies in between leaves it to tell the
  // next run what is left to do.
  bool ok = true;
  std::vector<std::string> names;
  if (servinst::ListDirNamesAt(folder, &names)) {
    for (const std::string& name : names) {
      if (name != kJournalName) ok = RemoveTree(folder + "/" + name) && ok;
    }
  }
  if (!ok || (unlink((folder + "/" + kJournalName).c_str()) != 0 && errno != ENOENT) ||
      rmdir(folder.c_str()) != 0) {
    *err = Why("cannot remove", folder);
    return false;
  }
  aside_.clear();
  Note("removed " + folder);
  return true;
}

bool InstallTransaction::Rollback(std::string* err, const std::function<void()>& beforeLevels) {
  std::string failed;
  Undo(&failed);
  // What could not be put back stays in the aside folder for the
  // administrator, with the journal that says where it came from.
  if (failed.empty()) {
    std::string why;
    if (!DropAside(&why)) AddFailure(&failed, why);
  } else if (journalFd_ >= 0) {
    close(journalFd_);
    journalFd_ = -1;
  }
  if (beforeLevels) beforeLevels();
  for (auto level = madeLevels_.rbegin(); level != madeLevels_.rend(); ++level) {
    if (rmdir(level->c_str()) == 0) {
      Note("removed " + *level);
    } else if (errno != ENOENT) {
      AddFailure(&failed, Why("cannot remove", *level));
      break;
    }
  }
  madeLevels_.clear();
  if (!failed.empty()) *err = failed;
  return failed.empty();
}

bool InstallTransaction::Commit(std::string* err) {
  if (!Record(kCommitRecord, {}, err)) return false;
  steps_.clear();
  madeLevels_.clear();
  return DropAside(err);
}

namespace {

/// Whether paths exist once the undo steps simulated so far were done: each
/// entry maps an absolute path to where its content lies now, or to "" when
/// the path will be gone.
class Simulation {
 public:
  bool Present(const std::string& path) const {
    for (std::string at = path;;) {
      auto it = moved_.find(at);
      if (it != moved_.end()) {
        if (it->second.empty()) return false;
        return Present(it->second + path.substr(at.size()));
      }
      const size_t slash = at.rfind('/');
      if (slash == std::string::npos || slash == 0) break;
      at = at.substr(0, slash);
    }
    return ::Present(path);
  }
  void Gone(const std::string& path) { moved_[path] = ""; }
  void Move(const std::string& from, const std::string& to) {
    moved_[to] = from;
    moved_[from] = "";
  }

 private:
  std::map<std::string, std::string> moved_;
};

/// An interrupted run's aside folder with what its journal says.
struct Leftover {
  std::string folder;  ///< absolute
  bool hasJournal = false;
  bool committed = false;
  std::time_t begun = 0;
  std::vector<Record> records;
  off_t wholeBytes = 0;  ///< where the last whole record ends
};

}  // namespace

bool InstallTransaction::FinishInterrupted(const std::string& root, const Journal& notes,
                                           Interrupted* found, std::string* err) {
  *found = Interrupted();
  InstallTransaction base(root, notes);
  std::vector<Leftover> leftovers;
  DIR* dir = opendir(base.root_.c_str());
  if (dir == nullptr) return true;  // no install directory yet: nothing was left
  while (struct dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.compare(0, sizeof kAsidePrefix - 1, kAsidePrefix) != 0) continue;
    Leftover left;
    left.folder = base.Abs(name);
    struct stat st {};
    if (lstat(left.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string journal = left.folder + "/" + kJournalName;
    left.hasJournal = Present(journal);
    if (left.hasJournal && !ReadJournal(journal, &left.records, &left.wholeBytes, err)) {
      closedir(dir);
      return false;
    }
    for (const ::Record& r : left.records) {
      if (r.type == kBeginRecord && !r.fields.empty())
        left.begun = static_cast<std::time_t>(std::atoll(r.fields[0].c_str()));
      if (r.type == kCommitRecord) left.committed = true;
    }
    leftovers.push_back(std::move(left));
  }
  closedir(dir);
  if (leftovers.empty()) return true;
  // The newest run is undone first: it ran on what the older ones left.
  std::sort(leftovers.begin(), leftovers.end(),
            [](const Leftover& a, const Leftover& b) { return a.begun > b.begun; });

  // First the whole undo is tried on paper, so that nothing changes unless
  // all of it can be done.
  std::string problems;
  Simulation sim;
  for (const Leftover& left : leftovers) {
    if (!left.hasJournal) {
      if (rmdir(left.folder.c_str()) == 0 || errno == ENOENT) continue;  // made, nothing moved yet
      AddFailure(&problems,
                 left.folder + " holds files of an earlier run but no journal of what it changed");
      continue;
    }
    if (left.committed) continue;
    const std::set<long> undone = Undone(left.records);
    for (long seq = static_cast<long>(left.records.size()) - 1; seq >= 0; --seq) {
      const ::Record* r = &left.records[static_cast<size_t>(seq)];
      if (r->fields.empty() || undone.count(seq) != 0) continue;
      const std::string path = base.Abs(r->fields[0]);
      if (r->type == kCreatedRecord) {
        sim.Gone(path);
      } else if (r->type == kMovedRecord && r->fields.size() == 2) {
        const std::string from = base.Abs(r->fields[1]);
        if (sim.Present(from)) {
          if (sim.Present(path)) {
            AddFailure(&problems, path + " is in the way of the earlier " + from);
          } else {
            sim.Move(from, path);
          }
        } else if (!sim.Present(path)) {
          AddFailure(&problems, path + " and its copy " + from + " are both missing");
        }
      }
    }
  }
  if (!problems.empty()) {
    *err = problems;
    return false;
  }

  for (const Leftover& left : leftovers) {
    if (!left.hasJournal) continue;
    InstallTransaction tx(base.root_, notes);
    tx.aside_ = BaseOf(left.folder);
    if (!left.committed) {
      const std::set<long> undone = Undone(left.records);
      for (size_t i = 0; i < left.records.size(); ++i) {
        const ::Record& r = left.records[i];
        const long seq = static_cast<long>(i);
        if (r.fields.empty() || undone.count(seq) != 0) continue;
        if (r.type == kCreatedRecord) {
          tx.steps_.push_back({Kind::kCreated, r.fields[0], std::string(), 0, seq});
        } else if (r.type == kMovedRecord && r.fields.size() == 2) {
          tx.steps_.push_back({Kind::kMoved, r.fields[0], r.fields[1], 0, seq});
        } else if (r.type == kModeRecord && r.fields.size() == 2) {
          const mode_t mode = static_cast<mode_t>(std::strtoul(r.fields[1].c_str(), nullptr, 8));
          tx.steps_.push_back({Kind::kMode, r.fields[0], std::string(), mode & 07777, seq});
        }
      }
      // The undo goes on in the same journal, after its whole records: a
      // record cut short at its end is cut off first.
      tx.journalFd_ = open((left.folder + "/" + kJournalName).c_str(),
                           O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
      if (tx.journalFd_ >= 0 && ftruncate(tx.journalFd_, left.wholeBytes) != 0) {
        close(tx.journalFd_);
        tx.journalFd_ = -1;
      }
      tx.records_ = static_cast<long>(left.records.size());
      found->begun = left.begun;  // the oldest undone last: the directory is as before it
      ++found->rolledBack;
    } else {
      ++found->committed;
    }
    std::string failed;
    tx.Undo(&failed);
    std::string why;
    if (failed.empty() && !tx.DropAside(&why)) failed = why;
    if (!failed.empty()) {
      *err = failed;
      return false;
    }
  }
  return true;
}
