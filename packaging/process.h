// Child processes of the packer: shell commands wired to given descriptors.
#ifndef SERVINST_PACKAGING_PROCESS_H
#define SERVINST_PACKAGING_PROCESS_H

#include <sys/types.h>

#include <string>

namespace mkimage {

/// Starts `command` with /bin/sh, its standard input, output and error on
/// `in`, `out` and `err` (-1: the packer's own). SIGPIPE is set back to its
/// default in the child. Returns the child's id, or -1 with errno set.
pid_t StartShell(const std::string& command, int in, int out, int err);

/// Waits for `pid`: its exit status, 128 + the signal that ended it, or -1.
int WaitChild(pid_t pid);

/// The first line a child wrote to the unnamed file `errFd` (rewound first);
/// empty when it wrote nothing.
std::string FirstLine(int errFd);

}  // namespace mkimage

#endif  // SERVINST_PACKAGING_PROCESS_H
