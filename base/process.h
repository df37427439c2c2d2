// Child processes: a program started from an argument list (by path, by
// descriptor or as a shell command text) or a function run in a fork, with
// chosen standard descriptors, waited for and stopped.
#ifndef SERVINST_BASE_PROCESS_H
#define SERVINST_BASE_PROCESS_H

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace servinst {

/// How a child is started. The defaults give a child that shares the
/// caller's descriptors, directory, process group and signal rules.
struct ChildOptions {
  /// Standard input, output and error of the child; -1: the caller's own.
  int in = -1;
  int out = -1;
  int err = -1;
  /// A descriptor that stays open across the exec; -1: none.
  int keepFd = -1;
  /// The directory the child starts in; -1: the caller's.
  int dirFd = -1;
  /// What the directory is called in the child's own message when it can't
  /// be entered (see reportInChild).
  const char* dirName = "the directory";
  /// The child leads a process group of its own, which Stop signals whole.
  bool ownGroup = false;
  /// Signals set back to their default disposition in the child. Every other
  /// signal the caller ignores stays ignored; caught ones become default.
  sigset_t defaultSignals;
  /// How a failed start is told: false, the caller's Start fails with the
  /// reason; true, the child prints "Error: cannot run NAME (reason)" (or
  /// "Error: cannot enter DIRNAME (reason)") on its standard error and exits
  /// with 127 (126 when its descriptors can't be set up).
  bool reportInChild = false;

  ChildOptions() { sigemptyset(&defaultSignals); }
};

/// One child process. The destructor of a child still running sends it
/// SIGTERM (its whole group when it has one) and waits for it, so no child
/// outlives its owner unseen; Release hands it over instead.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// Starts `argv` (null-terminated). The program is `execFd` when that is
  /// not -1 (run through fexecve), else argv[0] found on the PATH (a name
  /// with a slash is taken as it is). False with the reason in `err` when the
  /// child can't be made or, unless options.reportInChild, can't run the
  /// program (errno is set to the cause then too).
  bool Start(const char* const* argv, int execFd, const ChildOptions& options, std::string* err);

  /// Starts `/bin/sh -c text`, named "sh". Fails as Start does.
  bool StartShell(const std::string& text, const ChildOptions& options, std::string* err);

  /// Runs `fn(arg)` in a forked copy of the caller, which exits with its
  /// result without running the caller's exit handlers. Only the descriptor,
  /// group and signal options apply. False with the reason in `err` when the
  /// fork fails.
  bool Fork(int (*fn)(void*), void* arg, const ChildOptions& options, std::string* err);

  /// Waits for the child to end, retrying after interruptions. False with
  /// the reason in `err` when there is no child or it can't be waited for.
  bool Wait(std::string* err);

  /// Sends `sig` to the child, or to its whole group when it has one. False
  /// when there is no child running or the signal can't be sent.
  bool Stop(int sig) const;

  /// Forgets the child without waiting; returns its id (-1: none). The caller
  /// then owns waiting for it.
  pid_t Release();

  /// The child's id while it runs unwaited; -1 otherwise.
  pid_t pid() const { return pid_; }
  /// After Wait: the status as the shell gives it (the exit code, or 128 +
  /// the signal that ended the child).
  int ShellStatus() const;
  /// After Wait: the signal that ended the child; 0 when it exited.
  int Signal() const;
  /// After Wait: the child's exit code; -1 when a signal ended it.
  int ExitCode() const;

 private:
  bool Launch(const char* path, const char* const* argv, int execFd, int (*fn)(void*), void* arg,
              const ChildOptions& options, std::string* err);

  pid_t pid_ = -1;
  bool ownGroup_ = false;
  int status_ = 0;
};

/// Waits for the process `pid`, retrying after interruptions: its status as
/// the shell gives it (see Child::ShellStatus), or -1 with errno set.
int WaitShellStatus(pid_t pid);

}  // namespace servinst

#endif  // SERVINST_BASE_PROCESS_H
