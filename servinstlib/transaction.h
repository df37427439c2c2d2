// The changes one install makes to its install directory, kept so that they
// can be undone: what was moved aside, what was created, which modes changed.
#ifndef SERVINST_SERVINSTLIB_TRANSACTION_H
#define SERVINST_SERVINSTLIB_TRANSACTION_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

/// Records every change made inside an install directory and undoes them in
/// reverse order. Paths are relative to the install directory.
class InstallTransaction {
 public:
  /// Receives one line for every change and undo ("created Bin", ...).
  using Journal = std::function<void(const std::string&)>;

  /// `root` is the install directory as an absolute path; `journal` may be empty.
  InstallTransaction(std::string root, Journal journal);
  /// Leaves everything as it is: a transaction neither committed nor rolled
  /// back keeps its aside folder, so nothing is lost.
  ~InstallTransaction() = default;
  InstallTransaction(const InstallTransaction&) = delete;
  InstallTransaction& operator=(const InstallTransaction&) = delete;

  /// Makes the install directory and each missing level above it (mode 0755),
  /// recording the levels made; false and `err` when one can't be made.
  bool MakeRoot(std::string* err);
  /// Makes the private folder inside the install directory that holds what
  /// is moved aside; false and `err` when it can't be made.
  bool Begin(std::string* err);
  /// Keeps `name` as "<name>.old": an earlier "<name>.old" is first moved
  /// aside, then `name` is renamed. Absent names are passed over.
  bool Backup(const std::string& name, std::string* err);
  /// Moves `rel` into the aside folder when it exists, so the place is free.
  bool PutAside(const std::string& rel, std::string* err);
  /// Remembers the mode of the existing `rel` so that a rollback restores it.
  void KeepMode(const std::string& rel);
  /// Records that `rel` is about to be made (file or folder tree); a
  /// rollback removes it, whether or not it was made whole.
  void WillCreate(const std::string& rel);
  /// Undoes every recorded change, newest first, then removes the aside
  /// folder and the levels MakeRoot made. False when something could not be
  /// put back; `err` then lists what.
  bool Rollback(std::string* err);
  /// Keeps the changes: removes the aside folder and what lies in it.
  bool Commit(std::string* err);

  /// True once a change has been recorded and neither Commit nor Rollback ran.
  bool Active() const { return !steps_.empty() || !madeLevels_.empty() || !aside_.empty(); }
  /// The aside folder, relative to the install directory; empty before Begin.
  const std::string& AsideFolder() const { return aside_; }

 private:
  enum class Kind { kMoved, kCreated, kMode };
  struct Step {
    Kind kind;
    std::string rel;    ///< where the thing lived or lives
    std::string other;  ///< kMoved: where it went
    mode_t mode;        ///< kMode: the mode to put back
  };

  std::string Abs(const std::string& rel) const;
  bool Move(const std::string& from, const std::string& to, std::string* err);
  void Note(const std::string& line) const;

  std::string root_;
  Journal journal_;
  std::string aside_;
  int asideCount_ = 0;
  std::vector<Step> steps_;
  std::vector<std::string> madeLevels_;  ///< absolute, outermost first
};

#endif  // SERVINST_SERVINSTLIB_TRANSACTION_H
