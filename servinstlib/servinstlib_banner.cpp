/*
 * Builds the version banner on the first call and keeps it for the life of the process; later
 * calls return the same text.
 */
#include <cstdio>

#include "base/package_info.h"
#include "servinstlib/servinstlib.h"

const char* ServerInstaller::VersionBanner() {
  static char* cached = nullptr;  // lives until the process ends
  if (cached == nullptr) {
    constexpr size_t kSize = 256;
    cached = new char[kSize];
    std::snprintf(cached, kSize, "\n%s Installer", PackageInfo::VersionString());
  }
  return cached;
}
