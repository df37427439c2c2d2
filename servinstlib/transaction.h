// The changes one install makes to its install directory, kept so that they
// can be undone: what was moved aside, what was created, which modes changed.
// Each change is first written to a journal file in the private aside folder
// and synced, so that a later run can undo the changes of a run that died.
#ifndef SERVINST_SERVINSTLIB_TRANSACTION_H
#define SERVINST_SERVINSTLIB_TRANSACTION_H

#include <sys/types.h>

#include <ctime>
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
  /// back keeps its aside folder and journal, so nothing is lost and the next
  /// run can undo it.
  ~InstallTransaction();
  InstallTransaction(const InstallTransaction&) = delete;
  InstallTransaction& operator=(const InstallTransaction&) = delete;

  /// Makes the install directory and each missing level above it (mode 0755),
  /// recording the levels made; false and `err` when one can't be made.
  bool MakeRoot(std::string* err);
  /// Makes the private folder inside the install directory that holds what
  /// is moved aside, and the journal in it; false and `err` when it can't.
  bool Begin(std::string* err);
  /// Keeps `name` as "<name>.old": an earlier "<name>.old" is first moved
  /// aside, then `name` is renamed. Absent names are passed over.
  bool Backup(const std::string& name, std::string* err);
  /// Moves `rel` into the aside folder when it exists, so the place is free.
  bool PutAside(const std::string& rel, std::string* err);
  /// Remembers the mode of the existing `rel` (of its target when it is a
  /// link) so that a rollback restores it; false and `err` when the journal
  /// can't be written.
  bool KeepMode(const std::string& rel, std::string* err = nullptr);
  /// Records that `rel` is about to be made (file or folder tree); a
  /// rollback removes it, whether or not it was made whole. False and `err`
  /// when the journal can't be written: then nothing may be made there.
  bool WillCreate(const std::string& rel, std::string* err = nullptr);
  /// Undoes every recorded change, newest first, then removes the aside
  /// folder, calls `beforeLevels` when given (the caller's last word in the
  /// install directory) and removes the levels MakeRoot made. False when
  /// something could not be put back; `err` then lists what.
  bool Rollback(std::string* err, const std::function<void()>& beforeLevels = nullptr);
  /// Keeps the changes: removes the aside folder and what lies in it.
  bool Commit(std::string* err);

  /// True once a change has been recorded and neither Commit nor Rollback ran.
  bool Active() const { return !steps_.empty() || !madeLevels_.empty() || !aside_.empty(); }
  /// True once something inside the install directory was changed.
  bool Changed() const { return !steps_.empty(); }
  /// The aside folder, relative to the install directory; empty before Begin.
  const std::string& AsideFolder() const { return aside_; }

  /// What FinishInterrupted found and did.
  struct Interrupted {
    int rolledBack = 0;     ///< runs that died before their commit, now undone
    int committed = 0;      ///< runs that died while removing their aside folder
    std::time_t begun = 0;  ///< when the earliest run undone began
  };
  /// Looks in `root` for the aside folders of runs that ended without
  /// finishing (the caller holds the install directory's lock, so no such
  /// run is alive) and finishes each: undoes its changes, or completes its
  /// commit. When an undo can't be done whole, changes nothing at all and
  /// returns false with `err` saying what stands in the way. `notes` may be
  /// empty.
  static bool FinishInterrupted(const std::string& root, const Journal& notes, Interrupted* found,
                                std::string* err);

 private:
  enum class Kind { kMoved, kCreated, kMode };
  struct Step {
    Kind kind;
    std::string rel;    ///< where the thing lived or lives
    std::string other;  ///< kMoved: where it went
    mode_t mode;        ///< kMode: the mode to put back
    long seq;           ///< the number of the journal record that announced it
  };

  std::string Abs(const std::string& rel) const;
  bool Move(const std::string& from, const std::string& to, std::string* err);
  void Note(const std::string& line) const;
  /// Appends one record to the journal and syncs it; false and `err` when
  /// that fails.
  bool Record(char type, const std::vector<std::string>& fields, std::string* err);
  /// Undoes `steps_`, newest first, and records each step undone in the
  /// journal, so that a run that dies while it undoes is not undone twice;
  /// what failed is added to `failed`.
  void Undo(std::string* failed);
  /// Removes the aside folder, its journal last.
  bool DropAside(std::string* err);

  std::string root_;
  Journal journal_;
  std::string aside_;
  int journalFd_ = -1;
  long records_ = 0;  ///< records written to the journal so far
  int asideCount_ = 0;
  std::vector<Step> steps_;
  std::vector<std::string> madeLevels_;  ///< absolute, outermost first
};

#endif  // SERVINST_SERVINSTLIB_TRANSACTION_H
