/*
 * Wraps servinst's child helpers for the packer: StartShell runs a command on the given
 * descriptors with SIGPIPE at its default and returns the id Release gives, WaitChild reports its
 * status, FirstLine reads an error file.
 */
#include "packaging/process.h"

#include <unistd.h>

#include <cerrno>

#include "base/process.h"

namespace mkimage {

pid_t StartShell(const std::string& command, int in, int out, int err) {
  servinst::ChildOptions options;
  options.in = in;
  options.out = out;
  options.err = err;
  sigaddset(&options.defaultSignals, SIGPIPE);
  servinst::Child child;
  std::string why;
  if (!child.StartShell(command, options, &why)) return -1;
  return child.Release();
}

int WaitChild(pid_t pid) { return servinst::WaitShellStatus(pid); }

std::string FirstLine(int errFd) {
  std::string text;
  char buf[512];
  // pread at offset 0 reads from the file's start whatever its position; at most 512 bytes are
  // looked at.
  ssize_t n = pread(errFd, buf, sizeof buf, 0);
  if (n > 0) text.assign(buf, static_cast<size_t>(n));
  size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  return text;
}

}  // namespace mkimage
