/*
 * Finds where the installer image was started: the absolute path the first stage puts in
 * SERVINST_START_DIR, else the parent of the working directory, as the second stage runs one level
 * down.
 */
#include "base/startdir.h"

#include <cstdlib>
#include <cstring>

#include "base/pathutil.h"

namespace servinst {

namespace {

/// SERVINST_START_DIR when it holds an absolute path, else null.
const char* GivenStartDirectory() {
  const char* given = std::getenv(kStartDirVariable);
  return given != nullptr && given[0] == '/' ? given : nullptr;
}

}  // namespace

bool StartDirectory(std::string* dir) {
  if (const char* given = GivenStartDirectory()) {
    dir->assign(given);
    return true;
  }
  std::string here;
  if (!CurrentDir(&here)) return false;
  *dir = here.substr(0, here.rfind('/'));
  if (dir->empty()) *dir = "/";
  return true;
}

std::string FromStartDirectory(const char* path) {
  if (path[0] == '/') return path;
  if (const char* given = GivenStartDirectory()) {
    std::string dir = given;
    if (dir.back() != '/') dir += '/';
    return dir + path;
  }
  return std::string("../") + path;
}

bool UnpackDirWatched() {
  const char* watched = std::getenv(kUnpackWatchedVariable);
  return watched != nullptr && std::strcmp(watched, "1") == 0;
}

}  // namespace servinst
