// The console as a person meets it: the driver program runs each operation
// with its standard input from a pipe or from a real pseudo-terminal, and the
// whole output is compared.
#include "servinstlib/consoleui.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace fs = std::filesystem;

namespace {

using namespace testutil;

/// How long one driver run may take before it counts as hung.
constexpr std::chrono::seconds kDeadline(20);
/// More output than this from one run means the driver is looping.
constexpr size_t kMaxOutput = 1 << 20;

/// An environment change for the driver: a value, or unset when null.
using EnvVar = std::pair<std::string, const char*>;

/// One run of the driver program, talked to through pipes or a pseudo-terminal.
class Driver {
 public:
  // kPipes gives the driver three separate pipes. kClosedStdin is the same, but the child's
  // descriptor 0 is closed before exec, so its reads of standard input fail instead of seeing end
  // of file. kTerminal runs it under forkpty: one master descriptor carries both input and output,
  // so standard error ends up in out_.
  enum Mode { kPipes, kClosedStdin, kTerminal };

  // Starts the process at once and fixes one deadline here that every later ReadUntil and Finish
  // shares. If a pipe or the fork fails, pid_ stays at or below zero and started() reports false.
  Driver(std::vector<std::string> args, Mode mode, std::vector<EnvVar> env = {},
         const fs::path& cwd = {})
      : deadline_(std::chrono::steady_clock::now() + kDeadline) {
    // The driver path is both argv[0] and the file that Exec passes to execv.
    std::vector<std::string> argv = {CONSOLEUI_DRIVER};
    argv.insert(argv.end(), args.begin(), args.end());
    if (mode == kTerminal) {
      // In the child the terminal's slave side becomes standard input, output and error; the
      // parent keeps the master.
      pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
      if (pid_ == 0) Exec(argv, env, cwd);
      // outFd_ aliases master_, and Pump never closes it. The master stays open after the driver
      // ends, so TerminalOf can still read the terminal's settings after Finish.
      outFd_ = master_;
      return;
    }
    // in carries the test's input and out and err the driver's output. If any pipe fails, the
    // constructor returns with nothing started.
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // After the dups only descriptors 0, 1 and 2 refer to the pipes. The originals are closed so
      // neither the driver nor anything it spawns holds a stray pipe end, which would keep
      // standard input from reaching end of file.
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      // Closing 0 after the dup leaves the driver with no standard input at all.
      if (mode == kClosedStdin) close(0);
      Exec(argv, env, cwd);
    }
    // The parent drops the child's ends. If it kept out[1] or err[1], it would hold a writer
    // itself, and Pump would never see end of output.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    inFd_ = in[1];
    outFd_ = out[0];
    errFd_ = err[0];
  }

  // A driver that Finish never reaped is killed and waited for, so no zombie is left. Finish sets
  // status_, and that stops the kill.
  ~Driver() {
    if (pid_ > 0 && status_ == kRunning) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {inFd_, outFd_, errFd_}) {
      if (fd >= 0) close(fd);
    }
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Only the parent of a successful fork has a positive pid_.
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  /// The terminal's side the test holds (terminal mode only).
  int master() const { return master_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  /// Types or pipes `text` to the driver.
  void Send(const std::string& text) {
    // In terminal mode the text goes to the master as if typed, so the terminal's line editing and
    // signal keys act on it.
    int fd = master_ >= 0 ? master_ : inFd_;
    size_t done = 0;
    while (done < text.size()) {
      // Partial writes are resumed and EINTR is retried. Any other error, or a zero write, quietly
      // abandons the rest. With SIGPIPE ignored, a driver that already exited shows up as an error
      // here rather than killing the test.
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  /// Ends the driver's input (pipe mode).
  void CloseInput() {
    // Safe to call twice. In terminal mode inFd_ is always -1, so nothing happens.
    if (inFd_ >= 0) close(inFd_);
    inFd_ = -1;
  }

  /// Reads output until `needle` appears after position `from`; false at the
  /// end of output or at the deadline.
  bool ReadUntil(const std::string& needle, size_t from = 0) {
    // `from` lets a caller demand output newer than a mark it took earlier. The search restarts
    // there after every Pump.
    while (out_.find(needle, from) == std::string::npos) {
      if (!Pump()) return false;
    }
    return true;
  }

  /// Reads all output and waits for the driver; false when it hung.
  bool Finish() {
    // Closed first, so a driver still reading standard input sees end of file and can end.
    CloseInput();
    // Pump returns false on three conditions: all output ended, the output limit was passed, or
    // the deadline ran out.
    while (Pump()) {
    }
    // Output still open means the driver hung or never stopped talking.
    if (outFd_ >= 0 || errFd_ >= 0) return false;
    int st = 0;
    // A blocking wait is safe here because the driver's output has ended. Storing the status keeps
    // the destructor from killing the driver.
    if (waitpid(pid_, &st, 0) != pid_) return false;
    status_ = st;
    return true;
  }

  /// The wait status once finished.
  int status() const { return status_; }

 private:
  // Sentinel for status_ while the driver has not been reaped.
  static constexpr int kRunning = -1;

  // Runs only in the forked child and never returns. _exit is used so the child runs none of the
  // test process's exit handlers. Exit code 126 means the directory change failed and 127 means
  // execv failed; exitedCleanly rejects both.
  [[noreturn]] static void Exec(const std::vector<std::string>& argv,
                                const std::vector<EnvVar>& env, const fs::path& cwd) {
    // Start as from an interactive shell: usual signal dispositions, no cores.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_DFL);
    // Clears any mask inherited from the test process. Otherwise a blocked signal would keep the
    // signal tests from seeing its default effect.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A zero core limit keeps SIGQUIT in the signal test from writing a core file.
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // Environment changes apply only in the child, so the test process's environment is untouched.
    // A null value unsets the variable.
    for (const EnvVar& var : env) {
      if (var.second != nullptr) {
        setenv(var.first.c_str(), var.second, 1);
      } else {
        unsetenv(var.first.c_str());
      }
    }
    // The working directory decides where relative files such as _license.txt are created.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> cargv;
    // execv needs char* but does not modify the strings; they stay alive until exec replaces the
    // process.
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }

  /// Reads whatever output is there; false once all output ended or at the deadline.
  bool Pump() {
    // Only descriptors still open are polled. Once both have ended, the empty set returns false.
    std::vector<pollfd> fds;
    if (outFd_ >= 0) fds.push_back({outFd_, POLLIN, 0});
    if (errFd_ >= 0) fds.push_back({errFd_, POLLIN, 0});
    if (fds.empty()) return false;
    // The size cap stops a driver that loops on its output from growing the buffers without end.
    if (out_.size() + err_.size() > kMaxOutput) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The timeout is whatever is left of the shared deadline, so repeated calls cannot extend a
    // run. EINTR counts as progress, and a timeout or poll error ends pumping.
    int n = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      char buf[4096];
      // At most 4096 bytes are read from each ready descriptor per call; the caller keeps calling.
      ssize_t got = read(p.fd, buf, sizeof buf);
      // An interrupted read skips this descriptor for this round only.
      if (got < 0 && errno == EINTR) continue;
      // Terminal mode has no errFd_, so everything read there goes to out_.
      std::string& sink = p.fd == errFd_ ? err_ : out_;
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
        continue;
      }
      // End of output; a terminal reports it as EIO once the driver is gone.
      int& fd = p.fd == errFd_ ? errFd_ : outFd_;
      if (fd != master_) close(fd);
      // Any failed or empty read marks that output as ended. This includes EIO from a terminal
      // whose driver has gone.
      fd = -1;
    }
    return true;
  }

  std::chrono::steady_clock::time_point deadline_;
  pid_t pid_ = -1;
  int master_ = -1;
  int inFd_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  // Stays kRunning until Finish reaps the driver.
  int status_ = kRunning;
  std::string out_;
  std::string err_;
};

/// Runs the driver to its end with `input` on a pipe as its standard input.
struct DriverRun {
  // All of `input` is written before any output is read. Finish then closes the input and collects
  // everything. A started() failure leaves finished false, so exitedCleanly fails the case.
  DriverRun(std::vector<std::string> args, const std::string& input, std::vector<EnvVar> env = {},
            const fs::path& cwd = {}, Driver::Mode mode = Driver::kPipes)
      : driver(std::move(args), mode, std::move(env), cwd) {
    if (!driver.started()) return;
    driver.Send(input);
    finished = driver.Finish();
  }
  // Fails on a timeout, on death by a signal, and on any nonzero exit, including the child's own
  // 126 or 127.
  bool exitedCleanly() const {
    return finished && WIFEXITED(driver.status()) && WEXITSTATUS(driver.status()) == 0;
  }
  const std::string& out() const { return driver.out(); }
  const std::string& err() const { return driver.err(); }

  Driver driver;
  bool finished = false;
};

// Shared fixture for the suite.
class ConsoleTest : public ::testing::Test {
 protected:
  // Ignored dispositions survive exec. That is why Exec sets SIGPIPE back to the default before
  // starting the driver.
  static void SetUpTestSuite() {
    // A driver that ends early must not take the test down with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
  }
};

// ---------------------------------------------------------------------------
// Plain prompts through a pipe

TEST_F(ConsoleTest, PromptForItemShowsDefaultAndReadsOneLine) {
  // Together 5,000 characters on one line. The first read takes 4,095 and the second answer gets
  // the remaining 905.
  const std::string a4095(4095, 'a');
  const std::string b905(905, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> args;  // count, prompt, default, preamble, dest|nodest
    std::string input;
    std::string expected;
  } cases[] = {
      {"empty answer keeps the default",
       {"1", "Port", "8080", "@null", "dest"},
       "\n",
       "Port [8080]: \n=> (null) dest=<8080>\n"},
      {"answer replaces the default",
       {"1", "Port", "8080", "@null", "dest"},
       "9090\n",
       "Port [8080]: \n=> <9090> dest=<9090>\n"},
      {"end of input keeps the default",
       {"1", "Port", "8080", "@null", "dest"},
       "",
       "Port [8080]: \n=> (null) dest=<8080>\n"},
      {"no prompt, no default, a preamble",
       {"1", "@null", "@null", "Pick one:\n", "dest"},
       "x\n",
       "Pick one:\n[]: \n=> <x> dest=<x>\n"},
      {"texts are printed, never used as formats",
       {"1", "100%s", "%d", "%n%s\n", "dest"},
       "ok\n",
       "%n%s\n100%s [%d]: \n=> <ok> dest=<ok>\n"},
      {"only the newline is stripped",
       {"1", "Q", "@null", "@null", "dest"},
       "  x y \r\n",
       "Q []: \n=> <  x y \r> dest=<  x y \r>\n"},
      {"a last line without newline is taken whole",
       {"2", "Q", "@null", "@null", "dest"},
       "first\nlast",
       "Q []: \n=> <first> dest=<first>\nQ []: \n=> <last> dest=<last>\n"},
      {"a long line is split after 4,095 characters",
       {"2", "Q", "@null", "@null", "dest"},
       a4095 + b905 + "\n",
       "Q []: \n=> <" + a4095 + "> dest=<" + a4095 + ">\nQ []: \n=> <" + b905 + "> dest=<" + b905 +
           ">\n"},
      {"without a destination the caller gets the text",
       {"1", "Name", "x", "@null", "nodest"},
       "bob\n",
       "Name [x]: \n=> <bob> dest=(none)\n"},
  };
  // The driver accepts "prompt" only with exactly six arguments, so each case must give five.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"prompt"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    DriverRun run(args, c.input);
    // ASSERT ends the whole test at the first case whose driver failed to exit cleanly.
    ASSERT_TRUE(run.exitedCleanly()) << c.name;
    EXPECT_EQ(run.out(), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// User name and password dialogue through a pipe

TEST_F(ConsoleTest, LoginDialogueFlows) {
  // The message printed when input ends mid-dialogue; several cases share it.
  const std::string kEnd = "Error: end of input while reading the user name and password\n";
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    const char* heading;
    std::string input;
    std::string expected;
  } cases[] = {
      {"both given: only the heading, printed as it is", "alice", "x", "Login 100% %s %d\n", "",
       "Login 100% %s %d\n\n=> user=<alice> pass=<x>\n"},
      {"name and matching passwords", "@null", "@null", "Admin login\n", "aljdw\nw5hmqh\ni8jobh\n",
       "Admin login\nUsername []: Password []: \nConfirm Password []: \n"
       "\n=> user=<alice> pass=<s3cret>\n"},
      {"empty name and empty password are asked again", "@null", "@null", "H\n",
       "\nbob\n\npw\n\npw\n",
       "H\nUsername []: Username not specified!\nUsername []: Password []: \n"
       "Invalid password entered, try again.\nPassword []: \nConfirm Password []: \n"
       "Invalid password entered, try again.\nConfirm Password []: \n"
       "\n=> user=<bob> pass=<pw>\n"},
      {"mismatch, Enter, then the name again with itself as default", "@null", "@null", "H\n",
       "alice\none\ntwo\n\n\npw2\npw2\n",
       "H\nUsername []: Password []: \nConfirm Password []: \nPasswords don't match!\n"
       "Press [Enter] to try again.Username [alice]: Password []: \nConfirm Password []: \n"
       "\n=> user=<alice> pass=<pw2>\n"},
      {"with an empty password both are asked, the name as default", "carol", "", "H\n",
       "\nnew\nnew\n",
       "H\nUsername [carol]: Password []: \nConfirm Password []: \n"
       "\n=> user=<carol> pass=<new>\n"},
      {"end of input at the name", "@null", "old", "H\n", "",
       "H\nUsername []: \n" + kEnd + "\n=> user=(absent) pass=(absent)\n"},
      {"end of input at an empty given name", "", "@null", "H\n", "",
       "H\nUsername []: \n" + kEnd + "\n=> user=(absent) pass=(absent)\n"},
      {"end of input at the password", "@null", "@null", "H\n", "alice\n",
       "H\nUsername []: Password []: \n" + kEnd + "\n=> user=<alice> pass=(absent)\n"},
      {"end of input at the confirmation", "@null", "@null", "H\n", "alice\npw\n",
       "H\nUsername []: Password []: \nConfirm Password []: \n" + kEnd +
           "\n=> user=<alice> pass=(absent)\n"},
      {"end of input after a mismatch", "@null", "@null", "H\n", "alice\none\ntwo\n",
       "H\nUsername []: Password []: \nConfirm Password []: \nPasswords don't match!\n"
       "Press [Enter] to try again.Username [alice]: Password []: \n" +
           kEnd + "\n=> user=<alice> pass=(absent)\n"},
  };
  for (const Case& c : cases) {
    // "@null" in user or password makes that value absent, and the driver then asks for it.
    DriverRun run({"login", c.user, c.password, c.heading}, c.input);
    ASSERT_TRUE(run.exitedCleanly()) << c.name << "\n" << run.out();
    EXPECT_EQ(run.out(), c.expected) << c.name;
  }
}

TEST_F(ConsoleTest, NamesAndPasswordsTheFilesCantCarryAreAskedAgain) {
  struct Case {
    const char* name;
    const char* user;
    std::string input;
    std::string expected;
  } cases[] = {
      {"a name that leaves the database", "@null", "../../../victim\nalice\npw\npw\n",
       "H\nUsername []: Invalid user name: it contains '/'\nUsername []: Password []: \n"
       "Confirm Password []: \n\n=> user=<alice> pass=<pw>\n"},
      {"a given invalid name is not offered again", "ops/enc", "\nenc\npw\npw\n",
       "H\nUsername [ops/enc]: Invalid user name: it contains '/'\nUsername []: Password []: \n"
       "Confirm Password []: \n\n=> user=<enc> pass=<pw>\n"},
      {"dots, separators and markup", "@null", "..\na;b\na:b\na\"b\n<x>\nbob\npw\npw\n",
       "H\nUsername []: Invalid user name: it is '.' or '..'\n"
       "Username []: Invalid user name: it contains ';'\n"
       "Username []: Invalid user name: it contains ':'\n"
       "Username []: Invalid user name: it holds '\"', which vxserver.cfg cannot carry\n"
       "Username []: Invalid user name: it holds '<', which vxserver.cfg cannot carry\n"
       "Username []: Password []: \nConfirm Password []: \n\n=> user=<bob> pass=<pw>\n"},
      {"a password with markup", "@null", "bob\np&w\npw\np<w\npw\n",
       "H\nUsername []: Password []: \n"
       "Invalid password entered: it holds '&', which vxserver.cfg cannot carry; try again.\n"
       "Password []: \nConfirm Password []: \n"
       "Invalid password entered: it holds '<', which vxserver.cfg cannot carry; try again.\n"
       "Confirm Password []: \n\n=> user=<bob> pass=<pw>\n"},
      {"end of input after an invalid name", "@null", "a/b\n",
       "H\nUsername []: Invalid user name: it contains '/'\nUsername []: \n"
       "Error: end of input while reading the user name and password\n"
       "\n=> user=(absent) pass=(absent)\n"},
  };
  for (const Case& c : cases) {
    // The password is always absent, so each case runs the whole dialogue after the name checks.
    DriverRun run({"login", c.user, "@null", "H\n"}, c.input);
    ASSERT_TRUE(run.exitedCleanly()) << c.name << "\n" << run.out();
    EXPECT_EQ(run.out(), c.expected) << c.name;
  }
}

TEST_F(ConsoleTest, LoginReturnsWhenStandardInputIsClosed) {
  const std::string expected =
      "H\nUsername []: \nError: end of input while reading the user name and password\n"
      "\n=> user=(absent) pass=(absent)\n";
  // A closed descriptor and an empty pipe must both count as end of input, with the same output.
  for (Driver::Mode mode : {Driver::kPipes, Driver::kClosedStdin}) {
    // A dialogue that loops on end of input runs into the deadline instead.
    DriverRun run({"login", "@null", "@null", "H\n"}, "", {}, {}, mode);
    ASSERT_TRUE(run.exitedCleanly()) << "mode " << mode;
    EXPECT_EQ(run.out(), expected) << "mode " << mode;
  }
}

// ---------------------------------------------------------------------------
// Hidden input on a real terminal

struct termios TerminalOf(const Driver& d) {
  // Zeroed first, so a failed tcgetattr yields all-zero modes, which fail the comparisons visibly
  // rather than passing on garbage.
  struct termios t;
  memset(&t, 0, sizeof t);
  tcgetattr(d.master(), &t);
  return t;
}

/// Starts a login on a terminal and types the user name; returns with the
/// password prompt shown and the original local modes in `shown`.
void StartHiddenPassword(Driver& d, tcflag_t* shown) {
  // A failed ASSERT returns only from this helper, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(d.ReadUntil("Username []: ")) << d.out();
  *shown = TerminalOf(d).c_lflag;
  ASSERT_TRUE(*shown & ECHO);
  // "\r" is what Enter sends; the terminal turns it into the line end the driver reads.
  d.Send("alice\r");
  ASSERT_TRUE(d.ReadUntil("Password []: ")) << d.out();
  // Read from the master while the password prompt waits; this shows the modes in force during
  // hidden input.
  struct termios hidden = TerminalOf(d);
  EXPECT_FALSE(hidden.c_lflag & ECHO);
  // Lines are still edited by the terminal: erase and kill keep working.
  EXPECT_TRUE(hidden.c_lflag & ICANON);
  EXPECT_TRUE(hidden.c_lflag & ISIG);
}

TEST_F(ConsoleTest, TypedPasswordIsNotEchoedAndEchoComesBack) {
  Driver d({"login", "@null", "@null", "Admin login\n"}, Driver::kTerminal);
  tcflag_t shown = 0;
  ASSERT_NO_FATAL_FAILURE(StartHiddenPassword(d, &shown));
  d.Send("s3cret\r");
  ASSERT_TRUE(d.ReadUntil("Confirm Password []: ")) << d.out();
  d.Send("s3cret\r");
  // In terminal mode Finish cannot close the input; the driver must end by itself after the
  // confirmation.
  ASSERT_TRUE(d.Finish());
  ASSERT_TRUE(WIFEXITED(d.status()) && WEXITSTATUS(d.status()) == 0) << d.out();

  // The terminal turns each "\n" into "\r\n"; the user name was echoed.
  EXPECT_EQ(d.out(),
            "Admin login\r\nUsername []: alice\r\nPassword []: \r\nConfirm Password []: \r\n"
            "\r\n=> user=<alice> pass=<s3cret>\r\n"
            "after: echo=1 icanon=1 isig=1 vmin=1\r\n");
  // Readable after exit because the master is still open.
  EXPECT_EQ(TerminalOf(d).c_lflag, shown);
}

TEST_F(ConsoleTest, EraseAndKillCorrectAHiddenPassword) {
  struct Case {
    const char* name;
    std::string typed;  // with {E} for the terminal's erase and {K} for its kill character
  } cases[] = {
      {"one erase", "s3cx{E}ret"},
      {"erases at the end", "s3cretxyz{E}{E}{E}"},
      {"more erases than characters", "ab{E}{E}{E}s3cret"},
      {"kill the whole line", "wrong pass{K}s3cret"},
      {"kill, then erase", "x{K}s3crett{E}"},
  };
  // Each case gets a fresh driver and terminal, so no leftover modes carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d({"login", "@null", "@null", "H\n"}, Driver::kTerminal);
    tcflag_t shown = 0;
    ASSERT_NO_FATAL_FAILURE(StartHiddenPassword(d, &shown));
    // The erase and kill characters come from the terminal itself rather than being assumed.
    const struct termios t = TerminalOf(d);
    std::string typed = c.typed;
    // Each token becomes one character. "s3cx{E}ret" becomes "s3cx", erase, "ret", which the
    // terminal edits into "s3cret". In "ab{E}{E}{E}s3cret" the third erase has nothing left to
    // remove.
    for (size_t pos; (pos = typed.find("{E}")) != std::string::npos;) {
      typed.replace(pos, 3, 1, static_cast<char>(t.c_cc[VERASE]));
    }
    for (size_t pos; (pos = typed.find("{K}")) != std::string::npos;) {
      typed.replace(pos, 3, 1, static_cast<char>(t.c_cc[VKILL]));
    }
    d.Send(typed + "\r");
    ASSERT_TRUE(d.ReadUntil("Confirm Password []: ")) << d.out();
    // The confirmation is typed plainly. The match in the output proves that the edited first
    // entry came out as "s3cret".
    d.Send("s3cret\r");
    ASSERT_TRUE(d.Finish());
    ASSERT_TRUE(WIFEXITED(d.status()) && WEXITSTATUS(d.status()) == 0) << d.out();
    // Stored as meant: the passwords match, and nothing typed was echoed.
    EXPECT_EQ(d.out(),
              "H\r\nUsername []: alice\r\nPassword []: \r\nConfirm Password []: \r\n"
              "\r\n=> user=<alice> pass=<s3cret>\r\n"
              "after: echo=1 icanon=1 isig=1 vmin=1\r\n");
    EXPECT_EQ(TerminalOf(d).c_lflag, shown);
  }
}

TEST_F(ConsoleTest, SignalWhileInputIsHiddenRestoresTheTerminal) {
  struct Case {
    int sig;
    const char* key;  // typed on the terminal, or null to send the signal directly
  } cases[] = {
      {SIGINT, "\x03"},
      {SIGQUIT, "\x1c"},
      {SIGTERM, nullptr},
      {SIGHUP, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    Driver d({"login", "@null", "@null", "H\n"}, Driver::kTerminal);
    tcflag_t shown = 0;
    ASSERT_NO_FATAL_FAILURE(StartHiddenPassword(d, &shown));
    // Typed keys need the terminal to turn them into the signal, with ISIG still set during hidden
    // input. The other signals are sent straight to the driver.
    if (c.key != nullptr) {
      d.Send(c.key);
    } else {
      kill(d.pid(), c.sig);
    }
    // In terminal mode the end of output is the EIO that follows the driver's death.
    ASSERT_TRUE(d.Finish());
    // The signal still took its usual effect...
    ASSERT_TRUE(WIFSIGNALED(d.status())) << d.out();
    EXPECT_EQ(WTERMSIG(d.status()), c.sig);
    // ...after the terminal got its settings back.
    EXPECT_EQ(TerminalOf(d).c_lflag, shown);
  }
}

TEST_F(ConsoleTest, EchoOffAndOnLeaveTheTerminalAsExpected) {
  // Expected local modes as the driver reports them. Hiding clears only echo; line editing,
  // signals and VMIN stay.
  const char* kShown = "echo=1 icanon=1 isig=1 vmin=1\r\n";
  const char* kHidden = "echo=0 icanon=1 isig=1 vmin=1\r\n";
  struct Case {
    std::vector<std::string> steps;
    std::vector<const char*> states;
  } cases[] = {
      // On before any off must not apply unset settings.
      {{"on"}, {kShown}},
      {{"off"}, {kHidden}},
      {{"off", "on"}, {kHidden, kShown}},
      // One "on" ends hiding however often it was asked for.
      {{"off", "off", "on"}, {kHidden, kHidden, kShown}},
      {{"off", "on", "off", "on"}, {kHidden, kShown, kHidden, kShown}},
  };
  // Each step prints its own label and the modes right after it, so the expected output is built
  // by joining the two lists.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"echo"};
    args.insert(args.end(), c.steps.begin(), c.steps.end());
    Driver d(args, Driver::kTerminal);
    ASSERT_TRUE(d.started());
    ASSERT_TRUE(d.Finish());
    std::string expected;
    for (size_t i = 0; i < c.steps.size(); ++i) expected += c.steps[i] + ": " + c.states[i];
    EXPECT_EQ(d.out(), expected);
  }
}

// ---------------------------------------------------------------------------
// Pager, screen and usage

TEST_F(ConsoleTest, DisplayTextPagesATemporaryFile) {
  const std::string kPath = "PATH";
  struct Case {
    const char* name;
    const char* pager;  // null: PAGER unset
    const char* text;
    std::string expected;
  } cases[] = {
      {"PAGER=cat", "cat", "Line one\nLine 2 %s %n\n", "Line one\nLine 2 %s %n\n"},
      {"pager with arguments", "cat -n", "a\nb\n", "     1\ta\n     2\tb\n"},
      {"no PAGER: more", nullptr, "hello\n", "more:_license.txt\nhello\n"},
      {"empty PAGER: more", "", "hello\n", "more:_license.txt\nhello\n"},
      {"a null text runs nothing", "echo ran", "@null", ""},
  };
  // Each case gets a fresh folder holding a fake "more". That script prints "more:" and its
  // argument, then the file, showing which pager ran and on what file.
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directory(dir / "bin");
    WriteFile(dir / "bin/more", "#!/bin/sh\necho \"more:$1\"\ncat \"$1\"\n", 0700);
    // The fake pager comes first; /usr/bin and /bin still supply cat, sh and echo.
    std::string path = dir / "bin" + ":/usr/bin:/bin";
    // Running in the case's folder puts the temporary _license.txt where the check afterwards can
    // look.
    DriverRun run({"display", c.text}, "", {{"PAGER", c.pager}, {kPath, path.c_str()}}, dir.path());
    ASSERT_TRUE(run.exitedCleanly()) << c.name;
    EXPECT_EQ(run.out(), c.expected) << c.name;
    // symlink_status also catches a dangling link left in the file's place.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "_license.txt"))) << c.name;
  }
}

TEST_F(ConsoleTest, DisplayTextReplacesALinkAndLeavesItsTargetAlone) {
  TempDir dir;
  WriteFile(dir / "target", "keep\n");
  // The link sits where the temporary file goes; writing must replace it, not write through it
  // into target.
  fs::create_symlink(dir / "target", dir / "_license.txt");
  DriverRun run({"display", "licence text\n"}, "", {{"PAGER", "cat"}}, dir.path());
  ASSERT_TRUE(run.exitedCleanly());
  EXPECT_EQ(run.out(), "licence text\n");
  EXPECT_EQ(ReadFile(dir / "target"), "keep\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "_license.txt")));
}

TEST_F(ConsoleTest, PagerCommandMustFitItsBuffer) {
  // "echo ran", a blank and two quotes leave 1,012 of 1,023 characters for the name.
  std::string fits(1012, 'f');
  // One character more than the space left. The driver must still exit cleanly, but it prints
  // nothing because the pager is not run.
  std::string tooLong(1013, 'f');
  DriverRun ok({"displayfile", fits}, "", {{"PAGER", "echo ran"}});
  ASSERT_TRUE(ok.exitedCleanly());
  EXPECT_EQ(ok.out(), "ran " + fits + "\n");
  DriverRun refused({"displayfile", tooLong}, "", {{"PAGER", "echo ran"}});
  ASSERT_TRUE(refused.exitedCleanly());
  EXPECT_EQ(refused.out(), "");

  // The file name is one word for the shell, whatever it holds.
  DriverRun odd({"displayfile", "a b;echo no"}, "", {{"PAGER", "echo ran"}});
  ASSERT_TRUE(odd.exitedCleanly());
  EXPECT_EQ(odd.out(), "ran a b;echo no\n");
}

TEST_F(ConsoleTest, PagerIsLookedUpOnce) {
  // Between its two calls the driver sets PAGER to "changed". A second "less" shows the first
  // lookup was kept.
  DriverRun run({"pager"}, "", {{"PAGER", "less"}});
  ASSERT_TRUE(run.exitedCleanly());
  EXPECT_EQ(run.out(), "less\nless\n");
}

TEST_F(ConsoleTest, ClearScreenPrintsANewlineThenClears) {
  TempDir dir;
  // A fake clear on PATH shows the command ran after the newline.
  WriteFile(dir / "clear", "#!/bin/sh\necho CLEARED\n", 0700);
  std::string path = dir.path() + ":/usr/bin:/bin";
  DriverRun run({"clear"}, "", {{"PATH", path.c_str()}});
  ASSERT_TRUE(run.exitedCleanly());
  EXPECT_EQ(run.out(), "\nCLEARED\n");
}

TEST_F(ConsoleTest, PrintUsageNamesTheProgramOnStandardError) {
  struct Case {
    const char* path;
    const char* option;
    const char* expected;
  } cases[] = {
      {"/tmp/dir/setup", "-x", "Error: unknown option -x\n\nUsage: setup [options]\n"},
      {"setup", "@null", "Usage: setup [options]\n"},
      {"/setup", "@null", "Usage: setup [options]\n"},
      {"C:\\Installer\\setup.exe", "@null", "Usage: setup.exe [options]\n"},
      {"dir\\sub/setup", "--what=%s",
       "Error: unknown option --what=%s\n\nUsage: setup [options]\n"},
      {"dir/", "@null", "Usage:  [options]\n"},
  };
  for (const Case& c : cases) {
    // Everything goes to standard error, so standard output must stay empty.
    DriverRun run({"usage", c.path, c.option}, "");
    ASSERT_TRUE(run.exitedCleanly()) << c.path;
    EXPECT_EQ(run.err(), c.expected) << c.path;
    EXPECT_EQ(run.out(), "") << c.path;
  }
}

// ---------------------------------------------------------------------------
// Progress dots

TEST_F(ConsoleTest, DotsChildPrintsAndIsStoppedAndReaped) {
  Driver d({"dots"}, Driver::kPipes);
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(d.ReadUntil("first started\n"));
  // Only output after this mark counts, so the dot must come from the child just started.
  size_t mark = d.out().size();
  ASSERT_TRUE(d.ReadUntil(".", mark)) << "the first child printed no dot";

  // Any line releases the driver's wait.
  d.Send("next\n");
  ASSERT_TRUE(d.ReadUntil("=> second is new: yes, first gone: yes\n")) << d.out();
  mark = d.out().size();
  ASSERT_TRUE(d.ReadUntil(".", mark)) << "the second child printed no dot";

  d.Send("stop\n");
  // End of output comes only once no child holds the pipe any more.
  ASSERT_TRUE(d.Finish()) << d.out();
  ASSERT_TRUE(WIFEXITED(d.status()) && WEXITSTATUS(d.status()) == 0);
  const std::string& out = d.out();
  // After a stop the recorded child is 0 and nothing is left to reap.
  EXPECT_NE(out.find("=> after stop: recorded 0, children none\n"), std::string::npos) << out;
  EXPECT_NE(out.find("=> after destruction: children none\n"), std::string::npos) << out;
  // Only dots and the driver's own lines were printed.
  std::string rest = out;
  // Each driver line is removed once, wherever it falls. Whatever is left must be dots from the
  // children.
  for (const char* line :
       {"first started\n", "\n=> second is new: yes, first gone: yes\n",
        "\n=> after stop: recorded 0, children none\n", "=> after destruction: children none\n"}) {
    size_t at = rest.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    rest.erase(at, strlen(line));
  }
  EXPECT_EQ(rest.find_first_not_of('.'), std::string::npos) << rest;
}

// ---------------------------------------------------------------------------
// Steps go through the object, so a derived console changes them everywhere

/// Answers prompts from a script and records what the dialogue did.
class ScriptedUI : public ConsoleUI {
 public:
  // Answers are used in order. A null or empty answer, or running out of answers, returns null,
  // the way an empty line does on the real console.
  explicit ScriptedUI(std::vector<const char*> answers) : answers_(std::move(answers)) {}

  char* PromptForItem(const char* prompt, const char* def, InstText* dest, const char*) override {
    // A null default is logged as empty brackets, matching the console's own prompt.
    log_ += std::string("ask ") + prompt + " [" + (def ? def : "") + "]\n";
    if (next_ >= answers_.size()) return nullptr;
    const char* a = answers_[next_++];
    if (a == nullptr || a[0] == '\0') return nullptr;
    // The copy goes to dest through Adopt when there is a destination; otherwise it is returned to
    // the caller.
    char* copy = new char[strlen(a) + 1];
    strcpy(copy, a);
    if (dest != nullptr) dest->Adopt(copy);
    return copy;
  }
  int ShowMessage(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    // Formatted exactly as the console's callers ask, so the log shows what the dialogue meant to
    // print.
    int n = Record("msg ", format, args);
    va_end(args);
    return n;
  }
  int ShowErrorMessage(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    int n = Record("err ", format, args);
    va_end(args);
    return n;
  }
  // Logs the message and returns at once; no answer is used up.
  void WaitForEnter(const char* message) override { log_ += std::string("wait ") + message + "\n"; }
  void SetEchoOff() override { log_ += "echo off\n"; }
  void SetEchoOn() override { log_ += "echo on\n"; }
  // The file is read while it still exists; the log is checked after DisplayText has removed it.
  void DisplayTextFile(const char* fileName) override {
    log_ += std::string("page ") + fileName + ": " + ReadFile(fileName);
  }
  void StopPrintingDots() override {
    log_ += "stop dots\n";
    // After logging, the base version still stops a real child.
    ConsoleUI::StopPrintingDots();
  }

  // Public so tests can compare the whole record.
  std::string log_;

 private:
  int Record(const char* kind, const char* format, va_list args) {
    char buf[256];
    // Messages longer than 255 characters are cut in the log, though n is still the full length.
    int n = vsnprintf(buf, sizeof buf, format, args);
    std::string text = buf;
    // One trailing newline is dropped so each entry is one line. A message of just "\n" is logged
    // as "msg ".
    if (!text.empty() && text.back() == '\n') text.pop_back();
    log_ += kind + text + "\n";
    return n;
  }

  std::vector<const char*> answers_;
  size_t next_ = 0;
};

TEST_F(ConsoleTest, DialogueUsesTheObjectsOwnSteps) {
  // "one" and "two" do not match. WaitForEnter uses no answer, so "" answers the second Username
  // prompt and keeps "alice" as its default; then "pw" twice.
  ScriptedUI ui({"alice", "one", "two", "", "pw", "pw"});
  InstText user;
  InstText password;
  // The heading's "%s" stays literal in the log, so the heading reaches ShowMessage as data, not
  // as its format.
  ui.PromptForUsernamePassword(&user, &password, "Heading %s");
  EXPECT_EQ(ui.log_,
            "msg Heading %s\n"
            "ask Username []\n"
            "echo off\n"
            "ask Password []\n"
            "msg \n"
            "ask Confirm Password []\n"
            "msg \n"
            "echo on\n"
            "err Passwords don't match!\n"
            "wait Press [Enter] to try again.\n"
            "ask Username [alice]\n"
            "echo off\n"
            "ask Password []\n"
            "msg \n"
            "ask Confirm Password []\n"
            "msg \n"
            "echo on\n");
  EXPECT_STREQ(user.get(), "alice");
  EXPECT_STREQ(password.get(), "pw");
}

TEST_F(ConsoleTest, DisplayTextAndDotsUseTheObjectsOwnSteps) {
  TempDir dir;
  std::string cwd = fs::current_path().string();
  // DisplayText writes its file relative to the working directory. The test moves into a fresh
  // folder and comes back afterwards.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  {
    ScriptedUI ui({});
    ui.DisplayText("the text\n");
    ui.StartPrintingDots();
    // Only the second start logs a stop, because a running child exists only then. Both go through
    // the overridden StopPrintingDots.
    ui.StartPrintingDots();
    EXPECT_EQ(ui.log_, "page _license.txt: the text\nstop dots\n");
    // The destructor at the end of this block runs with no child left to stop.
    ui.StopPrintingDots();
  }
  EXPECT_FALSE(fs::exists(dir / "_license.txt"));
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  // Both dots children were reaped.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
