// The installer's questions, each answer checked where it is typed, and the
// checks of what an unattended run was given.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/freespace.h"
#include "base/pathutil.h"
#include "generators/passwdtool.h"
#include "installer/setup.h"
#include "servinstlib/install_dir.h"

namespace installer {
namespace {

/// The licence agreement inside the distribution, between its markers.
constexpr const char kLicenseFile[] = "license.txt";

/// Port questions, in the order they are asked.
constexpr PortIndex kPortOrder[] = {kRTSPPort, kHTTPPort,  kMMSPort,
                                    kLMAPort,  kAdminPort, kMonitorPort};

/// Room kept free beyond the distribution for the generated files.
constexpr unsigned long long kGeneratedBytes = 256 * 1024;
constexpr unsigned long long kGeneratedEntries = 64;

/// Exit status of a run whose licence agreement was refused.
constexpr int kStatusLicenseRefused = 2;

// While the questions are asked, a stop signal (Ctrl-C among them) ends the
// run before anything has changed. The handler only notes the signal and
// puts the end of input where the terminal was, so that the question waiting
// for a line, or about to wait for one, returns at once; the run then gives
// the terminal back and ends.
constexpr int kQuestionSignals[] = {SIGINT, SIGTERM, SIGHUP};
/// The signal that stopped the questions, 0 while none did.
volatile sig_atomic_t g_questionSignal = 0;
/// /dev/null, put on standard input by the handler; -1 when not open.
int g_nullFd = -1;
/// Standard input as it was when the questions began; -1 when not kept.
int g_inputFd = -1;
/// The terminal's settings when the questions began.
struct termios g_terminal;
bool g_haveTerminal = false;
/// What each signal did before the questions.
struct sigaction g_before[sizeof kQuestionSignals / sizeof kQuestionSignals[0]];
bool g_replaced[sizeof kQuestionSignals / sizeof kQuestionSignals[0]];

extern "C" void NoteQuestionSignal(int sig) {
  const int savedErrno = errno;
  if (g_questionSignal == 0) g_questionSignal = sig;
  if (g_nullFd >= 0) dup2(g_nullFd, 0);
  errno = savedErrno;
}

/// Keeps the terminal and installs the handler for the questions.
void BeginQuestionSignals() {
  g_haveTerminal = tcgetattr(0, &g_terminal) == 0;
  g_inputFd = fcntl(0, F_DUPFD_CLOEXEC, 3);
  g_nullFd = g_inputFd >= 0 ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  struct sigaction sa {};
  sa.sa_handler = NoteQuestionSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a read waiting for a line returns
  for (size_t i = 0; i < sizeof kQuestionSignals / sizeof kQuestionSignals[0]; ++i) {
    g_replaced[i] = false;
    if (sigaction(kQuestionSignals[i], nullptr, &g_before[i]) != 0) continue;
    if (g_before[i].sa_handler == SIG_IGN) continue;  // nohup stays in force
    g_replaced[i] = sigaction(kQuestionSignals[i], &sa, nullptr) == 0;
  }
}

/// Gives standard input and the terminal's settings back as they were.
void RestoreInput() {
  if (g_inputFd >= 0) dup2(g_inputFd, 0);
  if (g_haveTerminal) tcsetattr(0, TCSANOW, &g_terminal);
}

/// Puts back what BeginQuestionSignals changed.
void EndQuestionSignals() {
  for (size_t i = 0; i < sizeof kQuestionSignals / sizeof kQuestionSignals[0]; ++i) {
    if (g_replaced[i]) sigaction(kQuestionSignals[i], &g_before[i], nullptr);
    g_replaced[i] = false;
  }
  if (g_nullFd >= 0) close(g_nullFd);
  g_nullFd = -1;
  if (g_inputFd >= 0) close(g_inputFd);
  g_inputFd = -1;
}

/// `dir` with a leading "~" taken as the home directory, as a shell would.
std::string ExpandHome(const std::string& dir) {
  if (dir != "~" && dir.compare(0, 2, "~/") != 0) return dir;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return dir;
  return std::string(home) + dir.substr(1);
}

}  // namespace

void Setup::StopIfInterrupted() {
  const int sig = g_questionSignal;
  if (sig == 0) return;
  RestoreInput();
  const std::string by = sig == SIGINT ? "Ctrl-C" : std::string("signal ") + strsignal(sig);
  log_.Line("stopped by " + by + " while asking");
  ui_->ShowMessage("\n");
  ShowError("Installation stopped by %s; nothing was changed.\n", by.c_str());
  ui_->FlushOutput();
  log_.Line("stopped, exit " + std::to_string(128 + sig));
  Exit(128 + sig);
}

char* Setup::Ask(const char* prompt, const char* current) {
  StopIfInterrupted();
  char* answer = ui_->PromptForItem(prompt, current, nullptr, nullptr);
  if (g_questionSignal != 0) delete[] answer;
  StopIfInterrupted();
  return answer;
}

void Setup::AskQuestions() {
  BeginQuestionSignals();
  if (!AcceptLicense()) {
    ui_->ShowErrorMessage("\nThe licence agreement was not accepted; nothing was installed.\n");
    log_.Line("licence refused, exit 2");
    EndQuestionSignals();
    Exit(kStatusLicenseRefused);
  }
  AskInstallDir();
  PrepareUpgrade();
  AskPorts();
  AskLogins();
  PrepareUpgrade();
  StopIfInterrupted();
  EndQuestionSignals();
}

bool Setup::AcceptLicense() {
  char* text = inst_->ExtractLicenseText(kLicenseFile);
  if (text == nullptr) Fail(std::string("no licence agreement found in ") + kLicenseFile);
  ui_->DisplayText(text);
  delete[] text;
  for (;;) {
    char* answer = Ask("\nDo you accept the terms of the licence agreement? (yes/no)", "no");
    if (answer == nullptr) return false;  // an empty answer or end of input: no
    bool yes = strcasecmp(answer, "yes") == 0 || strcasecmp(answer, "y") == 0;
    bool no = strcasecmp(answer, "no") == 0 || strcasecmp(answer, "n") == 0;
    delete[] answer;
    if (yes) return true;
    if (no) return false;
    ui_->ShowErrorMessage("Please answer yes or no.\n");
  }
}

void Setup::CheckGivenDir(bool interactive) {
  const std::string dir = AbsoluteDir(Dir() != nullptr ? Dir() : "");
  std::string problem;
  if (!InstallDirProblem(dir, &problem)) {
    inst_->DefInstallPath = dir.c_str();
    return;
  }
  if (!interactive) Fail(problem);
  // Told before the licence and the questions; the question for the
  // directory then offers the usual default, never the refused one.
  ui_->ShowErrorMessage("Error: %s; you will be asked for another install directory.\n",
                        problem.c_str());
  log_.Line("refused the install directory given: " + problem);
  inst_->DefInstallPath = defaultDir_.c_str();
}

void Setup::AskInstallDir() {
  // The default shown is a directory that passed the checks: a refused
  // answer never becomes it.
  std::string good = Dir() != nullptr ? AbsoluteDir(Dir()) : "";
  std::string problem;
  if (!good.empty() && InstallDirProblem(good, &problem)) good.clear();
  for (;;) {
    char* answer = Ask("\nInstall directory", good.c_str());
    const bool typed = answer != nullptr;
    const std::string text = typed ? answer : good;
    delete[] answer;
    if (text.empty()) {
      if (std::feof(stdin)) Fail("end of input while asking for the install directory");
      ui_->ShowErrorMessage("An install directory is required; try again.\n");
      continue;
    }
    const std::string dir = AbsoluteDir(ExpandHome(text));
    if (!InstallDirProblem(dir, &problem)) {
      inst_->DefInstallPath = dir.c_str();
      return;
    }
    ui_->ShowErrorMessage("%s; try again.\n", problem.c_str());
    if (!typed && std::feof(stdin)) Fail("end of input while asking for the install directory");
  }
}

void Setup::AskPorts() {
  ui_->ShowMessage("\nThe server listens on six ports. Press [Enter] to keep a default.\n");
  for (PortIndex index : kPortOrder) {
    for (;;) {
      std::string current = std::to_string(inst_->GetInstPort(index));
      std::string prompt = std::string(g_pPortNames[index]) + " port";
      char* answer = Ask(prompt.c_str(), current.c_str());
      if (answer == nullptr && std::feof(stdin)) Fail("end of input while asking for the ports");
      std::string text = answer != nullptr ? answer : current;
      delete[] answer;

      int port = 0;
      const char* owner = nullptr;
      if (!ServerInstaller::ValidPort(text.c_str(), port)) {
        ui_->ShowErrorMessage("'%s' is not a port number (1 to 65535); try again.\n", text.c_str());
      } else if (inst_->CheckDupePort(port, index, owner)) {
        ui_->ShowErrorMessage("Port %d is already used for %s; try again.\n", port, owner);
      } else if (inst_->PortInUse(port)) {
        ui_->ShowErrorMessage("Port %d is in use on this machine; try again.\n", port);
      } else {
        inst_->SetInstPort(index, port);
        break;
      }
    }
  }
}

void Setup::CheckGivenPorts() {
  // Without questions the ports come from the defaults and the installer
  // config file: they pass the checks a typed port passes.
  for (PortIndex index : kPortOrder) {
    const int port = inst_->GetInstPort(index);
    const std::string text = std::to_string(port);
    const std::string name = g_pPortNames[index];
    int parsed = 0;
    const char* owner = nullptr;
    if (!ServerInstaller::ValidPort(text.c_str(), parsed)) {
      // The config reader keeps -1 for a value that is not wholly a number.
      Fail(name + " port " + (port == -1 ? std::string("given") : text) +
           " is not a port number (1 to 65535)");
    }
    if (inst_->CheckDupePort(port, index, owner)) {
      Fail(name + " port " + text + " is already used for " + owner);
    }
    if (inst_->PortInUse(port)) Fail(name + " port " + text + " is in use on this machine");
    inst_->SetInstPort(index, port);
  }
}

std::string Setup::AskPassword(const char* prompt, const std::string& user, const char* setting,
                               const char* who) {
  for (;;) {
    ui_->SetEchoOff();
    char* answer = Ask(prompt, "");
    ui_->SetEchoOn();
    ui_->ShowMessage("\n");  // the hidden Enter key printed no newline
    const std::string typed = answer != nullptr ? answer : "";
    delete[] answer;
    if (typed.empty()) {
      if (std::feof(stdin))
        Fail(std::string("end of input while asking for the ") + who + " login");
      ui_->ShowErrorMessage(
          "A password is required: an empty one would leave the %s login open; try again.\n", who);
      continue;
    }
    char* problem = ServerInstaller::CheckSettingValue(setting, typed.c_str());
    if (problem == nullptr && PasswordTool::PasswordIsOK(user.c_str(), typed.c_str())) return typed;
    if (problem != nullptr) {
      ui_->ShowErrorMessage("%s; try again.\n", problem);
      delete[] problem;
    } else {
      ui_->ShowErrorMessage("Invalid password entered, try again.\n");
    }
  }
}

void Setup::AskLogin(InstText* user, InstText* password, const char* heading,
                     const char* userSetting, const char* passwordSetting, const char* who) {
  ui_->ShowMessage("%s", heading);
  if (user->IsNonEmpty() && password->IsNonEmpty()) return;  // both given in the config file
  // The default shown is a name that passed the checks.
  std::string good;
  if (user->IsNonEmpty()) {
    char* problem = ServerInstaller::CheckSettingValue(userSetting, user->get());
    if (problem == nullptr) good = user->get();
    delete[] problem;
  }
  for (;;) {
    for (;;) {
      char* answer = Ask("Username", good.c_str());
      const bool typed = answer != nullptr;
      const std::string name = typed ? answer : good;
      delete[] answer;
      if (name.empty() && std::feof(stdin)) {
        Fail(std::string("end of input while asking for the ") + who + " login");
      }
      char* problem =
          name.empty() ? nullptr : ServerInstaller::CheckSettingValue(userSetting, name.c_str());
      if (!name.empty() && problem == nullptr) {
        good = name;
        break;
      }
      ui_->ShowErrorMessage("%s; try again.\n",
                            problem != nullptr ? problem : "A user name is required");
      delete[] problem;
      if (!typed && std::feof(stdin)) {
        Fail(std::string("end of input while asking for the ") + who + " login");
      }
    }
    const std::string first = AskPassword("Password", good, passwordSetting, who);
    const std::string second = AskPassword("Confirm Password", good, passwordSetting, who);
    if (first == second) {
      *user = good.c_str();
      *password = first.c_str();
      return;
    }
    ui_->ShowErrorMessage("Passwords don't match!\n");
    ui_->WaitForEnter("Press [Enter] to try again.");
    StopIfInterrupted();
  }
}

void Setup::AskLogins() {
  AskLogin(&inst_->AdminUserID, &inst_->AdminPassword,
           "\nThe administrator's login to the server:\n", "AdminUserID", "AdminPassword",
           "administrator");
  AskLogin(&inst_->EncoderUserID, &inst_->EncoderPassword,
           "\nThe live encoders' login to the server:\n", "EncoderUserID", "EncoderPassword",
           "encoder");
}

std::string Setup::AbsoluteDir(const std::string& dir) const {
  // The installer runs inside the extraction directory, which goes away at
  // the end: a relative path is taken from where the image was started.
  if (dir.empty() || dir[0] == '/') return dir;
  return startDir_ + "/" + dir;
}

std::string Setup::RoomProblem(const std::string& dir) const {
  // Nothing of an earlier installation is freed before the new one is in
  // place, so the whole distribution must fit beside it.
  unsigned long long bytes = kGeneratedBytes;
  unsigned long long entries = kGeneratedEntries + 1;
  for (const DistEntry& e : dist_) {
    struct stat st {};
    if (lstat(e.rel.c_str(), &st) == 0)
      bytes = servinst::AddSaturating(bytes, static_cast<uint64_t>(st.st_blocks) * 512);
    ++entries;
  }
  return installdir::RoomProblem(dir, bytes, entries);
}

bool Setup::InstallDirProblem(const std::string& dir, std::string* problem) const {
  std::string here;
  if (!servinst::CurrentDir(&here)) {
    *problem = "cannot read the working directory";
    return true;
  }
  *problem = installdir::Problem(dir, here);
  if (!problem->empty()) return true;
  char* unfit = ServerInstaller::CheckSettingValue("DefInstallPath", dir.c_str());
  if (unfit != nullptr) {
    *problem = unfit;
    delete[] unfit;
    return true;
  }
  *problem = RoomProblem(dir);
  return !problem->empty();
}

void Setup::CheckBeforeChanges() {
  // The install directory was checked when it was given; it is checked
  // again, as the disk may have changed since.
  std::string problem;
  if (InstallDirProblem(Dir() != nullptr ? Dir() : "", &problem)) Fail(problem);
  char* unfit = inst_->CheckGeneratedValues();
  if (unfit != nullptr) {
    problem = unfit;
    delete[] unfit;
    Fail(problem);
  }
}

}  // namespace installer
