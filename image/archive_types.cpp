#include "image/archive_types.h"

#include <cstring>

namespace servinst {

namespace {

constexpr const char* kDashDc[] = {"-dc", nullptr};
constexpr const char* kDashC[] = {"-c", nullptr};
constexpr const char* kNoArgs[] = {nullptr};

// A small text compressed by each helper format, for the packer's round trip.
const unsigned char kBz2Probe[] = {
#include "image/probe_bz2.inc"
};
const unsigned char kZstProbe[] = {
#include "image/probe_zst.inc"
};

}  // namespace

const char kProbeText[] =
    "helper probe 1: abcdefghij helper probe 2: abcdefghij helper probe 3: abcdefghij "
    "helper probe 4: abcdefghij helper probe 5: abcdefghij helper probe 6: abcdefghij "
    "helper probe 7: abcdefghij helper probe 8: abcdefghij end\n";
const size_t kProbeTextSize = sizeof kProbeText - 1;

// Fixed compressor settings, so that one tree always gives the same bytes.
// zstd's multi-threaded output does not depend on the number of workers
// (checked: -T1 and -T2 give identical bytes), so it may use every core.
// rzt and zip archives are made for their helper elsewhere and unpacked by
// it from a file; gzip reads the .Z format on a host without uncompress.
const ArchiveType kArchiveTypes[] = {
    // tag   unpack: args, system, file, helper option  pack: compressor, levels  host, helper,
    // probe
    {"bz2", kDashDc, nullptr, nullptr, nullptr, "bzip2 -%dc", 1, 9, nullptr, "bunzip", kBz2Probe,
     sizeof kBz2Probe},
    {"zst", kDashDc, nullptr, nullptr, nullptr, "zstd -%d -T0 -q -c", 1, 19, nullptr, "unzstd",
     kZstProbe, sizeof kZstProbe},
    {"tgz", kDashC, "gunzip", nullptr, nullptr, "gzip -9nc", 0, 0, "gzip -dc", nullptr, nullptr, 0},
    {"tz", kNoArgs, "uncompress", nullptr, nullptr, "compress -f -c", 0, 0, "gzip -dc", nullptr,
     nullptr, 0},
    {"rzt", nullptr, nullptr, "tsarchive.rzt", "-xvf", nullptr, 0, 0, nullptr, nullptr, nullptr, 0},
    {"zip", nullptr, nullptr, "tsarchive.zip", nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr,
     0},
};
const size_t kArchiveTypeCount = sizeof kArchiveTypes / sizeof kArchiveTypes[0];

const ArchiveType* FindArchiveType(const char* tag) {
  for (const ArchiveType& t : kArchiveTypes) {
    if (std::strcmp(tag, t.tag) == 0) return &t;
  }
  return nullptr;
}

}  // namespace servinst
