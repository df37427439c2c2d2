// Reading an installer config file whole, line by line.
#ifndef SERVINST_SERVINSTLIB_CONFIGFILE_H
#define SERVINST_SERVINSTLIB_CONFIGFILE_H

#include <string>
#include <vector>

namespace servinst {

/// Longest line of an installer config file, its line end not counted.
constexpr size_t kMaxConfigLineChars = 1023;

/// The lines of the installer config file at `path`, without their line ends
/// ("\n" or "\r\n"); a UTF-8 byte-order mark at the start is dropped. False,
/// with errno set and `*why` saying it in words, when the file can't be
/// opened, is no regular file (EISDIR, EINVAL) or holds a line longer than
/// kMaxConfigLineChars (EMSGSIZE). `*why` is left empty where errno says it all.
bool ReadConfigLines(const char* path, std::vector<std::string>* lines, std::string* why);

}  // namespace servinst

#endif  // SERVINST_SERVINSTLIB_CONFIGFILE_H
