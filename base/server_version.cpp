/*
 * Returns the product's fixed names and version texts as literals and numbers; only
 * MajorMinorString builds its text, formatting the two version numbers once into a heap buffer
 * that is kept for the rest of the process.
 */
#include "base/server_version.h"

#include <cstdio>

const char* ServerVersion::ProductName() { return "Vireo Server"; }
const char* ServerVersion::FullProductName() { return "Vireo Server 9.04"; }
const char* ServerVersion::ReleaseName() { return "9.04"; }
const char* ServerVersion::BuildName() { return "(Build 33918/3002)"; }
const char* ServerVersion::VersionString() { return "9.0.4.958"; }
const char* ServerVersion::MajorString() { return "TARVER_MAJOR_VERSION"; }
const char* ServerVersion::MinorString() { return "TARVER_MINOR_VERSION"; }
int ServerVersion::MajorVersion() { return 9; }
int ServerVersion::MinorVersion() { return 0; }
const char* ServerVersion::Platform() { return "linux-2.2-libc6-i586-server"; }

const char* ServerVersion::MajorMinorString() {
  static char* cached = nullptr;  // lives until the process ends
  if (cached == nullptr) {
    constexpr size_t kSize = 16;
    cached = new char[kSize];
    // With 9 and 0 this writes "9.0"; snprintf cuts at 16 bytes rather than overrunning.
    std::snprintf(cached, kSize, "%d.%d", MajorVersion(), MinorVersion());
  }
  return cached;
}
