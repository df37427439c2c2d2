#include "servinstlib/transaction.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

/// Prefix of the private folder that holds what an install moved aside.
constexpr const char kAsidePrefix[] = ".setup-undo.";

bool Present(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

int RemoveEntry(const char* path, const struct stat* /*st*/, int type, struct FTW* /*ftw*/) {
  const int rc = (type == FTW_DP || type == FTW_D) ? rmdir(path) : unlink(path);
  return rc == 0 || errno == ENOENT ? 0 : -1;
}

/// Removes `path` and, for a folder, everything under it, never following a
/// link. True when nothing is left there.
bool RemoveTree(const std::string& path) {
  if (!Present(path)) return true;
  // A folder without write or search permission for us would stop the walk.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) chmod(path.c_str(), 0700);
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  return !Present(path);
}

std::string BaseOf(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

std::string Why(const std::string& what, const std::string& path) {
  return what + " " + path + " (" + std::strerror(errno) + ")";
}

}  // namespace

InstallTransaction::InstallTransaction(std::string root, Journal journal)
    : root_(std::move(root)), journal_(std::move(journal)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::string InstallTransaction::Abs(const std::string& rel) const {
  if (rel.empty()) return root_;
  return root_ == "/" ? "/" + rel : root_ + "/" + rel;
}

void InstallTransaction::Note(const std::string& line) const {
  if (journal_) journal_(line);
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
  aside_ = BaseOf(tmpl);
  Note("created " + tmpl);
  return true;
}

bool InstallTransaction::Move(const std::string& from, const std::string& to, std::string* err) {
  if (std::rename(Abs(from).c_str(), Abs(to).c_str()) != 0) {
    *err = Why("cannot move", Abs(from)) + " to " + Abs(to);
    return false;
  }
  steps_.push_back({Kind::kMoved, from, to, 0});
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

void InstallTransaction::KeepMode(const std::string& rel) {
  struct stat st {};
  if (lstat(Abs(rel).c_str(), &st) != 0) return;
  steps_.push_back({Kind::kMode, rel, std::string(), st.st_mode & 07777});
}

void InstallTransaction::WillCreate(const std::string& rel) {
  steps_.push_back({Kind::kCreated, rel, std::string(), 0});
  Note("creating " + Abs(rel));
}

bool InstallTransaction::Rollback(std::string* err) {
  std::string failed;
  auto fail = [&failed](const std::string& what) { failed += (failed.empty() ? "" : "; ") + what; };
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
    const std::string path = Abs(step->rel);
    switch (step->kind) {
      case Kind::kCreated:
        if (!Present(path)) break;
        if (RemoveTree(path)) {
          Note("removed " + path);
        } else {
          fail(Why("cannot remove", path));
        }
        break;
      case Kind::kMoved:
        // Whatever took the name meanwhile was recorded as created after the
        // move and is gone by now.
        if (std::rename(Abs(step->other).c_str(), path.c_str()) == 0) {
          Note("restored " + path);
        } else {
          fail(Why("cannot move back", Abs(step->other)) + " to " + path);
        }
        break;
      case Kind::kMode:
        if (chmod(path.c_str(), step->mode) != 0) fail(Why("cannot restore the mode of", path));
        break;
    }
  }
  steps_.clear();
  // What could not be put back stays in the aside folder for the administrator.
  if (!aside_.empty() && failed.empty()) {
    if (rmdir(Abs(aside_).c_str()) != 0) fail(Why("cannot remove", Abs(aside_)));
  }
  if (failed.empty()) aside_.clear();
  for (auto level = madeLevels_.rbegin(); level != madeLevels_.rend(); ++level) {
    if (rmdir(level->c_str()) == 0) {
      Note("removed " + *level);
    } else if (errno != ENOENT) {
      fail(Why("cannot remove", *level));
      break;
    }
  }
  madeLevels_.clear();
  if (!failed.empty()) *err = failed;
  return failed.empty();
}

bool InstallTransaction::Commit(std::string* err) {
  steps_.clear();
  madeLevels_.clear();
  if (aside_.empty()) return true;
  const std::string folder = Abs(aside_);
  aside_.clear();
  if (!RemoveTree(folder)) {
    *err = Why("cannot remove", folder);
    return false;
  }
  Note("removed " + folder);
  return true;
}
