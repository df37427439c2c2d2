// Looking at an image without installing: --check, --info and --list.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/pathutil.h"
#include "image/facts.h"
#include "image/verify.h"
#include "stage1/extract.h"
#include "stage1/handoff.h"
#include "stage1/stage1.h"

namespace {

/// The helper's name while --list runs: unique, so that it never meets an
/// installation running in the same directory.
constexpr const char kListHelperTemplate[] = "xxextract.XXXXXX";

}  // namespace

void Stage1::LookAtImage(const servinst::ImagePieces& image, const servinst::ArchiveType& type) {
  const servinst::Facts* f = facts;
  if (look == kInfo) {
    PrintVersion();
    std::printf("tag: %s\n", type.tag);
    std::printf("archive: %" PRIu64 " bytes", image.archiveSize);
    if (f != nullptr) std::printf(", sha256 %s", servinst::HexDigest(f->archiveSha256).c_str());
    if (image.helperSize == 0) {
      std::printf("\nhelper: none\n");
    } else {
      std::printf("\nhelper: %" PRIu64 " bytes", image.helperSize);
      if (f != nullptr) std::printf(", sha256 %s", servinst::HexDigest(f->helperSha256).c_str());
      std::printf("\n");
    }
    if (f != nullptr) std::printf("unpacked: %" PRIu64 " bytes\n", f->unpackedSize);
    if (f != nullptr && f->level != 0) std::printf("level: %u\n", f->level);
    std::fflush(nullptr);
    std::exit(0);
  }
  if (f == nullptr) Bail(-1, "Error: this image records no digests to verify\n");

  // Both pieces are checked before anything of them runs.
  const bool helperOk =
      image.helperSize == 0 ||
      servinst::RangeMatches(image.fd, image.helperOffset, image.helperSize, f->helperSha256);
  const bool archiveOk =
      servinst::RangeMatches(image.fd, image.archiveOffset, image.archiveSize, f->archiveSha256);
  if (look == kCheck) {
    std::printf("helper: %s\narchive: %s\n",
                image.helperSize == 0 ? "none" : (helperOk ? "ok" : "damaged"),
                archiveOk ? "ok" : "damaged");
  }
  if (!helperOk) Bail(-1, ("Error: " + servinst::DamageReport("helper") + "\n").c_str());
  if (!archiveOk) Bail(-1, ("Error: " + servinst::DamageReport("archive") + "\n").c_str());
  if (look == kCheck) {
    std::fflush(nullptr);
    std::exit(0);
  }

  std::string error;
  std::string helper;
  if (image.helperSize != 0) {
    std::string cwd;
    if (!servinst::CurrentDir(&cwd)) {
      Bail(-1, (std::string("Error: cannot read the working directory (") + std::strerror(errno) +
                ")\n")
                   .c_str());
    }
    std::string name = kListHelperTemplate;
    int fd = mkstemp(name.data());
    if (fd < 0) {
      Bail(-1, (std::string("Error: cannot create ") + kListHelperTemplate + " (" +
                std::strerror(errno) + ")\n")
                   .c_str());
    }
    close(fd);
    helper = cwd + "/" + name;
    servinst::RemoveOnSignal(helper.c_str());
    if (!servinst::WriteHelper(image, helper.c_str(), &error)) {
      servinst::RemoveWatchedFile();
      Bail(-1, ("Error: " + error + "\n").c_str());
    }
  }
  std::fflush(nullptr);
  const bool listed = servinst::ListArchive(type, image, helper, &error);
  servinst::RemoveWatchedFile();
  if (!listed) Bail(-1, ("Error: cannot list the archive (" + error + ")\n").c_str());
  std::fflush(nullptr);
  std::exit(0);
}
