// The installer's console: messages, prompts, hidden input, pager and progress dots.
#ifndef SERVINST_SERVINSTLIB_CONSOLEUI_H
#define SERVINST_SERVINSTLIB_CONSOLEUI_H

#include <sys/types.h>
#include <termio.h>

#include "servinstlib/insttext.h"

#if defined(__GNUC__)
#define SERVINST_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define SERVINST_PRINTF(fmt, args)
#endif

/// The installer's only channel to the person at the terminal. Every operation
/// is virtual and calls its siblings through the object, so a derived console
/// changes a step everywhere.
class ConsoleUI {
 public:
  /// Reads the terminal settings of standard input (when it is a terminal)
  /// so that SetEchoOn before any SetEchoOff is harmless.
  ConsoleUI();
  /// Stops and reaps a running dots child.
  virtual ~ConsoleUI();

  ConsoleUI(const ConsoleUI&) = delete;
  ConsoleUI& operator=(const ConsoleUI&) = delete;

  /// Prints preamble, "prompt " and "[default]: ", reads one line (at most
  /// 4,095 characters). Returns null for end of input or an empty answer
  /// (`dest` untouched). Otherwise returns a new text: when `dest` is given it
  /// takes the text (releasing its old one) and the result belongs to `dest`;
  /// without `dest` the caller releases the result with `delete[]`.
  virtual char* PromptForItem(const char* prompt, const char* def, InstText* dest,
                              const char* preamble);
  /// printf onto standard output; returns the number of characters written.
  virtual int ShowMessage(const char* format, ...) SERVINST_PRINTF(2, 3);
  /// Like ShowMessage (standard output too); used for error texts.
  virtual int ShowErrorMessage(const char* format, ...) SERVINST_PRINTF(2, 3);
  /// Flushes every output stream.
  virtual void FlushOutput();
  /// Prints `message` (when not null) and reads and discards one line.
  virtual void WaitForEnter(const char* message);
  /// Prints a newline and runs "clear".
  virtual void ClearScreen();
  /// The pager: $PAGER, or "more"; looked up once per process. Not owned.
  virtual const char* GetPagerCmd();
  /// Runs the pager on `fileName` and waits for it.
  virtual void DisplayTextFile(const char* fileName);
  /// Writes `text` to "_license.txt", pages it and removes the file.
  virtual void DisplayText(const char* text);
  /// Asks for a user name and a hidden, confirmed password unless both are
  /// already non-empty; a name that can't be a user name, or a password the
  /// generated files can't carry, is asked for again. At end of input it
  /// restores the terminal, shows one error line and returns with the missing
  /// settings left absent.
  virtual void PromptForUsernamePassword(InstText* user, InstText* password, const char* heading);
  /// Prints "Error: unknown option X" (when given) and the usage line on
  /// standard error.
  virtual void PrintUsage(const char* progPath, const char* unknownOption);
  /// Saves the terminal settings of standard input and turns echo off; the
  /// terminal's line editing (erase, kill) keeps working.
  virtual void SetEchoOff();
  /// Applies the saved terminal settings to standard input.
  virtual void SetEchoOn();
  /// Forks a child that prints a dot every 2 s, 31 times.
  virtual void StartPrintingDots();
  /// Terminates and reaps the dots child, if any.
  virtual void StopPrintingDots();

 protected:
  /// Process id of the dots child; 0 when none.
  pid_t dotsChild_ = 0;
  /// Terminal settings of standard input as last saved.
  struct termio savedTermio_ {};
  /// True once savedTermio_ holds real settings.
  bool haveSavedTermio_ = false;
};

#endif  // SERVINST_SERVINSTLIB_CONSOLEUI_H
