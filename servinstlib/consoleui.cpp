#include "servinstlib/consoleui.h"

#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/pathutil.h"
#include "generators/passwdtool.h"
#include "generators/valuecheck.h"

namespace {

/// Size of the line buffer of a prompt (4,095 characters and the NUL).
constexpr int kLineBufSize = 4096;
/// Size of the buffer the pager command is formed in.
constexpr size_t kPagerCmdBufSize = 1024;
/// How many dots a dots child prints before it ends by itself.
constexpr int kDotCount = 31;
/// Seconds between two dots.
constexpr unsigned kDotPauseSeconds = 2;
/// The file a text is paged from.
constexpr char kLicenseFileName[] = "_license.txt";
/// Shown when standard input ends while a login is asked for.
constexpr char kEndOfInputMessage[] =
    "Error: end of input while reading the user name and password\n";

// While input is hidden, these signals first give the terminal back its
// settings and then take their usual effect, so an interrupted installer
// never leaves the shell without echo. The terminal belongs to the process,
// not to one console object, so this state is process-wide.
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kRestoreSignalCount = sizeof kRestoreSignals / sizeof kRestoreSignals[0];

/// The settings standard input had before input was hidden.
struct termio g_shownTermio;
/// Nonzero while input is hidden and the handlers below are in place.
volatile sig_atomic_t g_inputHidden = 0;
/// What each signal did before the handlers were installed.
struct sigaction g_previousActions[kRestoreSignalCount];
/// Whether the handler of each signal is ours (an ignored signal stays ignored).
volatile sig_atomic_t g_handlerInstalled[kRestoreSignalCount];

/// Puts back the dispositions the restore handlers replaced. Async-signal-safe.
void RemoveRestoreHandlers() {
  for (int i = 0; i < kRestoreSignalCount; ++i) {
    if (g_handlerInstalled[i]) {
      sigaction(kRestoreSignals[i], &g_previousActions[i], nullptr);
      g_handlerInstalled[i] = 0;
    }
  }
  g_inputHidden = 0;
}

extern "C" void RestoreTerminalAndReraise(int sig) {
  int savedErrno = errno;
  ioctl(0, TCSETA, &g_shownTermio);
  RemoveRestoreHandlers();
  // The signal is blocked while this handler runs; it is delivered with its
  // previous disposition as soon as the handler returns.
  raise(sig);
  errno = savedErrno;
}

void InstallRestoreHandlers(const struct termio& shown) {
  g_shownTermio = shown;
  struct sigaction ours;
  memset(&ours, 0, sizeof ours);
  ours.sa_handler = RestoreTerminalAndReraise;
  sigemptyset(&ours.sa_mask);
  for (int sig : kRestoreSignals) sigaddset(&ours.sa_mask, sig);
  for (int i = 0; i < kRestoreSignalCount; ++i) {
    if (sigaction(kRestoreSignals[i], nullptr, &g_previousActions[i]) != 0) continue;
    if (g_previousActions[i].sa_handler == SIG_IGN) continue;
    if (sigaction(kRestoreSignals[i], &ours, nullptr) == 0) g_handlerInstalled[i] = 1;
  }
  g_inputHidden = 1;
}

/// Blocks the restore signals for its lifetime, so the process-wide state
/// above is never seen half changed by a handler.
class RestoreSignalsBlocked : public servinst::SignalsBlocked {
 public:
  RestoreSignalsBlocked() : SignalsBlocked(kRestoreSignals) {}
};

bool InputEnded() { return feof(stdin) != 0 || ferror(stdin) != 0; }

/// Shown when a typed password holds a character the generated files can't carry.
constexpr char kUnfitPasswordMessage[] =
    "Invalid password entered: it holds %s, which vxserver.cfg cannot carry; try again.\n";

/// Why `name` can't be a login's user name ("contains '/'", ...), or "" when it can.
std::string UserNameProblemText(const char* name) {
  if (const char* problem = servinst::UserNameProblem(name)) return problem;
  if (const char* bad = servinst::FindConfigUnfitChar(name)) {
    return "holds " + servinst::DescribeChar(*bad) + ", which vxserver.cfg cannot carry";
  }
  return "";
}

}  // namespace

ConsoleUI::ConsoleUI() {
  struct termio current;
  if (isatty(0) && ioctl(0, TCGETA, &current) == 0) {
    savedTermio_ = current;
    haveSavedTermio_ = true;
  }
}

ConsoleUI::~ConsoleUI() { ConsoleUI::StopPrintingDots(); }

char* ConsoleUI::PromptForItem(const char* prompt, const char* def, InstText* dest,
                               const char* preamble) {
  if (preamble != nullptr) ShowMessage("%s", preamble);
  if (prompt != nullptr) ShowMessage("%s ", prompt);
  ShowMessage("[%s]: ", def != nullptr ? def : "");
  FlushOutput();

  char line[kLineBufSize];
  if (fgets(line, sizeof line, stdin) == nullptr) return nullptr;
  size_t len = strlen(line);
  if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
  if (len == 0) return nullptr;

  char* answer = new char[len + 1];
  memcpy(answer, line, len + 1);
  if (dest != nullptr) dest->Adopt(answer);
  return answer;
}

int ConsoleUI::ShowMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vfprintf(stdout, format, args);
  va_end(args);
  return n;
}

int ConsoleUI::ShowErrorMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vfprintf(stdout, format, args);
  va_end(args);
  return n;
}

void ConsoleUI::FlushOutput() { fflush(nullptr); }

void ConsoleUI::WaitForEnter(const char* message) {
  if (message != nullptr) ShowMessage("%s", message);
  FlushOutput();
  char line[kLineBufSize];
  char* discarded = fgets(line, sizeof line, stdin);
  (void)discarded;
}

void ConsoleUI::ClearScreen() {
  ShowMessage("\n");
  // The newline must reach the terminal before the screen is cleared.
  FlushOutput();
  int status = system("clear");  // a missing "clear" just clears nothing
  (void)status;
}

const char* ConsoleUI::GetPagerCmd() {
  // An empty PAGER would leave the file name as the command, so it counts as unset.
  static const std::string pager = [] {
    const char* env = getenv("PAGER");
    return std::string(env != nullptr && env[0] != '\0' ? env : "more");
  }();
  return pager.c_str();
}

void ConsoleUI::DisplayTextFile(const char* fileName) {
  if (fileName == nullptr) return;
  std::string quoted = servinst::ShellQuote(fileName);
  char command[kPagerCmdBufSize];
  int len = snprintf(command, sizeof command, "%s %s", GetPagerCmd(), quoted.c_str());
  // A cut-short command would run something else than the pager on this file.
  if (len < 0 || static_cast<size_t>(len) >= sizeof command) return;
  FlushOutput();
  int status = system(command);  // a missing pager just shows nothing
  (void)status;
}

void ConsoleUI::DisplayText(const char* text) {
  if (text == nullptr) return;
  // Created exclusively after removing what was there, so a link planted at
  // this name can't redirect the text into another file.
  FILE* file = servinst::CreateFreshFile(kLicenseFileName, 0666);
  if (file == nullptr) {
    ShowErrorMessage("Error creating file %s (%s)\n", kLicenseFileName, strerror(errno));
    return;
  }
  fprintf(file, "%s", text);
  fclose(file);
  DisplayTextFile(kLicenseFileName);
  unlink(kLicenseFileName);
}

void ConsoleUI::PromptForUsernamePassword(InstText* user, InstText* password, const char* heading) {
  ShowMessage("%s", heading != nullptr ? heading : "");
  if (user->IsNonEmpty() && password->IsNonEmpty()) return;

  // At the end of input no answer can ever come: give the terminal back and
  // leave what is missing absent for the caller to decide.
  auto giveUp = [&](bool echoOff, bool lineOpen) {
    if (echoOff) SetEchoOn();
    if (lineOpen) ShowMessage("\n");
    ShowErrorMessage("%s", kEndOfInputMessage);
    if (!user->IsNonEmpty()) user->Reset();
    password->Reset();
  };

  for (;;) {
    PromptForItem("Username", user->get(), user, "");
    // The name names a password file and stands in the generated files: one
    // that can't is refused and asked for again, without itself as default.
    for (std::string problem; !(problem = UserNameProblemText(user->get())).empty();) {
      if (!user->IsNonEmpty()) {
        if (InputEnded()) return giveUp(false, true);
        ShowErrorMessage("Username not specified!\n");
      } else {
        ShowErrorMessage("Invalid user name: it %s\n", problem.c_str());
        user->Reset();
      }
      PromptForItem("Username", user->get(), user, "");
    }

    SetEchoOff();
    password->Reset();
    while (!password->IsSet()) {
      PromptForItem("Password", "", password, "");
      ShowMessage("\n");
      if (!PasswordTool::PasswordIsOK(user->get(), password->get())) {
        password->Reset();
        if (InputEnded()) return giveUp(true, false);
        ShowErrorMessage("Invalid password entered, try again.\n");
      } else if (const char* bad = servinst::FindConfigUnfitChar(password->get())) {
        ShowErrorMessage(kUnfitPasswordMessage, servinst::DescribeChar(*bad).c_str());
        password->Reset();
      }
    }

    InstText confirm;
    while (!confirm.IsSet()) {
      PromptForItem("Confirm Password", "", &confirm, "");
      ShowMessage("\n");
      if (!PasswordTool::PasswordIsOK(user->get(), confirm.get())) {
        confirm.Reset();
        if (InputEnded()) return giveUp(true, false);
        ShowErrorMessage("Invalid password entered, try again.\n");
      } else if (const char* bad = servinst::FindConfigUnfitChar(confirm.get())) {
        ShowErrorMessage(kUnfitPasswordMessage, servinst::DescribeChar(*bad).c_str());
        confirm.Reset();
      }
    }
    SetEchoOn();

    if (strcmp(password->get(), confirm.get()) != 0) {
      ShowErrorMessage("Passwords don't match!\n");
      WaitForEnter("Press [Enter] to try again.");
      password->Reset();
    }
    if (user->IsNonEmpty() && password->IsNonEmpty()) return;
  }
}

void ConsoleUI::PrintUsage(const char* progPath, const char* unknownOption) {
  if (unknownOption != nullptr) fprintf(stderr, "Error: unknown option %s\n\n", unknownOption);
  fprintf(stderr, "Usage: %s [options]\n", servinst::BaseName(progPath != nullptr ? progPath : ""));
}

void ConsoleUI::SetEchoOff() {
  RestoreSignalsBlocked blocked;
  struct termio hidden;
  if (g_inputHidden) {
    // Hidden already: keep the settings from before, so that the one
    // SetEchoOn that ends this dialogue shows input again.
    savedTermio_ = g_shownTermio;
    haveSavedTermio_ = true;
    hidden = g_shownTermio;
  } else {
    struct termio current;
    if (ioctl(0, TCGETA, &current) != 0) return;  // not a terminal: nothing to hide
    savedTermio_ = current;
    haveSavedTermio_ = true;
    hidden = current;
    InstallRestoreHandlers(current);
  }
  // Only the echo goes: the terminal still reads whole lines, so its erase
  // and kill characters correct what is typed instead of landing in it.
  hidden.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL);
  ioctl(0, TCSETA, &hidden);
}

void ConsoleUI::SetEchoOn() {
  RestoreSignalsBlocked blocked;
  if (haveSavedTermio_) ioctl(0, TCSETA, &savedTermio_);
  if (g_inputHidden) RemoveRestoreHandlers();
}

void ConsoleUI::StartPrintingDots() {
  if (dotsChild_ != 0) StopPrintingDots();
  // The child would print again whatever is still buffered when it forks.
  FlushOutput();
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    dotsChild_ = 0;
    return;
  }
  if (pid > 0) {
    dotsChild_ = pid;
    return;
  }

  // The dots child: it must end on SIGTERM, and must not touch the terminal
  // settings on the parent's behalf.
  if (g_inputHidden) RemoveRestoreHandlers();
  signal(SIGTERM, SIG_DFL);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &term, nullptr);
  // The dots end with the parent, however it ends. A parent that died before
  // the request was made has already left this child to another process.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  for (int i = 0; i < kDotCount; ++i) {
    sleep(kDotPauseSeconds);
    ShowMessage(".");
    FlushOutput();
  }
  // _exit: the parent's exit handlers and static objects are not the child's to run.
  _exit(0);
}

void ConsoleUI::StopPrintingDots() {
  if (dotsChild_ == 0) return;
  pid_t child = dotsChild_;
  dotsChild_ = 0;
  kill(child, SIGTERM);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}
