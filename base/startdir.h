// Where the installer image was started. The second stage runs inside the
// extraction directory, which the first stage makes in the start directory
// or, when told so, elsewhere; it then names the start directory in
// SERVINST_START_DIR.
#ifndef SERVINST_BASE_STARTDIR_H
#define SERVINST_BASE_STARTDIR_H

#include <string>

namespace servinst {

/// The variable in which the first stage names the start directory.
constexpr const char kStartDirVariable[] = "SERVINST_START_DIR";

/// The variable, set to "1", in which the first stage tells the second that
/// it removes the extraction directory itself once the second stage ends.
constexpr const char kUnpackWatchedVariable[] = "SERVINST_UNPACK_WATCHED";

/// True when the first stage removes the extraction directory itself.
bool UnpackDirWatched();

/// The start directory: SERVINST_START_DIR when it holds an absolute path,
/// else the parent of the working directory. False (errno set) when the
/// working directory can't be read.
bool StartDirectory(std::string* dir);

/// `path` as seen from the start directory: unchanged when absolute, else
/// below SERVINST_START_DIR when that is set, else "../" + `path`.
std::string FromStartDirectory(const char* path);

}  // namespace servinst

#endif  // SERVINST_BASE_STARTDIR_H
