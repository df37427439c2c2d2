// Folders and the trees under them, reached through directory descriptors
// and never through a link.
#ifndef SERVINST_BASE_TREE_H
#define SERVINST_BASE_TREE_H

#include <string>
#include <vector>

namespace servinst {

/// Appends the names in the open directory `dirFd` to `names`, "." and ".."
/// left out; `dirFd` itself is neither moved nor closed. False (errno set)
/// when the directory can't be read.
bool ListDirNames(int dirFd, std::vector<std::string>* names);

/// ListDirNames for the folder at `path` (links on the way are followed).
bool ListDirNamesAt(const std::string& path, std::vector<std::string>* names);

/// Removes the entry `name` of the directory `parentFd` and everything under
/// it, never following a link; a folder of the caller's own that lacks the
/// owner's permissions is opened up first. True when the entry is gone (or
/// never was); false, with "cannot remove NAME (reason)" in `error`, when
/// something stays.
bool RemoveTreeAt(int parentFd, const char* name, std::string* error);

/// RemoveTreeAt for the entry `path` (links in the folders leading to it are
/// followed, the entry itself never). Fails as RemoveTreeAt does, or when the
/// folder that holds `path` can't be opened.
bool RemoveTree(const std::string& path, std::string* error);

/// Removes everything in the open directory `dirFd`, never following a link;
/// false with the reason in `error` when something stays.
bool EmptyDirAt(int dirFd, std::string* error);

/// Removes the contents of the open directory `dirFd`, then the entry `name`
/// of `parentFd` when it still is that same directory; what can't be removed
/// stays, silently.
void RemoveOwnTree(int parentFd, const char* name, int dirFd);

}  // namespace servinst

#endif  // SERVINST_BASE_TREE_H
