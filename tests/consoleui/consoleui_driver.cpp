// Runs one console operation the way an installer does, so the tests can meet
// it through a pipe or a pseudo-terminal. "@null" as an argument stands for a
// null text. Results are reported on standard output after a "=> " marker.
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "servinstlib/consoleui.h"

namespace {

const char* Arg(const char* a) { return strcmp(a, "@null") == 0 ? nullptr : a; }

std::string Show(const char* s) { return s != nullptr ? "<" + std::string(s) + ">" : "(absent)"; }

/// Reports the local modes of the terminal on standard input.
void ReportTerminal(const char* label) {
  struct termios t;
  if (tcgetattr(0, &t) != 0) {
    printf("%s: no terminal\n", label);
    return;
  }
  printf("%s: echo=%d icanon=%d isig=%d vmin=%d\n", label, (t.c_lflag & ECHO) != 0,
         (t.c_lflag & ICANON) != 0, (t.c_lflag & ISIG) != 0, t.c_cc[VMIN]);
}

/// True when this process has no child left, running or unreaped.
bool NoChildren() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

void WaitForLine() {
  char line[64];
  if (fgets(line, sizeof line, stdin) == nullptr) exit(3);
}

// prompt COUNT PROMPT DEFAULT PREAMBLE dest|nodest
int Prompt(char** argv) {
  int count = atoi(argv[2]);
  bool withDest = strcmp(argv[6], "dest") == 0;
  InstText dest(Arg(argv[4]));
  ConsoleUI ui;
  for (int i = 0; i < count; ++i) {
    char* answer =
        ui.PromptForItem(Arg(argv[3]), Arg(argv[4]), withDest ? &dest : nullptr, Arg(argv[5]));
    printf("\n=> %s dest=%s\n", answer != nullptr ? Show(answer).c_str() : "(null)",
           withDest ? Show(dest).c_str() : "(none)");
    if (!withDest) delete[] answer;
  }
  return 0;
}

// login USER PASSWORD HEADING
int Login(char** argv) {
  InstText user(Arg(argv[2]));
  InstText password(Arg(argv[3]));
  ConsoleUI ui;
  ui.PromptForUsernamePassword(&user, &password, argv[4]);
  printf("\n=> user=%s pass=%s\n", Show(user).c_str(), Show(password).c_str());
  if (isatty(0)) ReportTerminal("after");
  return 0;
}

// echo STEP... with each step "on" or "off"
int Echo(int argc, char** argv) {
  ConsoleUI ui;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "on") == 0) {
      ui.SetEchoOn();
    } else {
      ui.SetEchoOff();
    }
    ReportTerminal(argv[i]);
  }
  return 0;
}

/// Lets the driver see which child the console recorded.
class ProbeUI : public ConsoleUI {
 public:
  pid_t DotsChild() const { return dotsChild_; }
};

/// True when `pid` is gone altogether: not running and not left as a zombie.
bool Gone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// dots: a child replaced by a second one, that one stopped, a third left to
// the destructor; each step waits for a line on standard input.
int Dots() {
  {
    ProbeUI ui;
    ui.StartPrintingDots();
    pid_t first = ui.DotsChild();
    printf("first started\n");
    fflush(stdout);
    WaitForLine();
    ui.StartPrintingDots();
    pid_t second = ui.DotsChild();
    printf("\n=> second is new: %s, first gone: %s\n", second > 0 && second != first ? "yes" : "no",
           Gone(first) ? "yes" : "no");
    fflush(stdout);
    WaitForLine();
    ui.StopPrintingDots();
    printf("\n=> after stop: recorded %d, children %s\n", static_cast<int>(ui.DotsChild()),
           NoChildren() ? "none" : "some");
    fflush(stdout);
    ui.StartPrintingDots();
  }
  printf("=> after destruction: children %s\n", NoChildren() ? "none" : "some");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string op = argv[1];
  if (op == "prompt" && argc == 7) return Prompt(argv);
  if (op == "login" && argc == 5) return Login(argv);
  if (op == "echo") return Echo(argc, argv);
  if (op == "dots") return Dots();
  ConsoleUI ui;
  if (op == "display" && argc == 3) {
    ui.DisplayText(Arg(argv[2]));
    return 0;
  }
  if (op == "displayfile" && argc == 3) {
    ui.DisplayTextFile(argv[2]);
    return 0;
  }
  if (op == "pager") {
    printf("%s\n", ui.GetPagerCmd());
    setenv("PAGER", "changed", 1);
    printf("%s\n", ui.GetPagerCmd());
    return 0;
  }
  if (op == "usage" && argc == 4) {
    ui.PrintUsage(argv[2], Arg(argv[3]));
    return 0;
  }
  if (op == "clear") {
    ui.ClearScreen();
    return 0;
  }
  return 2;
}
