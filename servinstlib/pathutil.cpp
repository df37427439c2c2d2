/*
 * Quotes text for the shell, finds a path's last component, and reads the working directory
 * however long it is. DirSwitch enters a directory and goes back to the one it left, either when
 * asked or when destroyed.
 */
#include "servinstlib/pathutil.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace servinst {

std::string ShellQuote(const char* s) {
  std::string out = "'";
  for (const char* p = s; p != nullptr && *p != '\0'; ++p) {
    if (*p == '\'') {
      // Each quote closes the quoted run, adds an escaped quote and opens a new run, so a'b
      // becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += *p;
    }
  }
  out += '\'';
  return out;
}

const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

bool CurrentDir(std::string* dir) {
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) {
      dir->assign(buf.data());
      return true;
    }
    // Only a too-small buffer is retried, doubling from 4096 bytes up to at most 2 MiB.
    if (errno != ERANGE || buf.size() > (1u << 20)) return false;
    buf.resize(buf.size() * 2);
  }
}

DirSwitch::DirSwitch(const char* dir) {
  if (dir == nullptr) {
    errno = EFAULT;
    return;
  }
  if (!CurrentDir(&saved_)) return;
  entered_ = chdir(dir) == 0;
}

DirSwitch::~DirSwitch() {
  if (entered_) Return();
}

int DirSwitch::Return() {
  if (!entered_) return 0;
  entered_ = false;
  return chdir(saved_.c_str());
}

}  // namespace servinst
