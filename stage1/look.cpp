// Looking at an image without installing: --check, --info and --list.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image/facts.h"
#include "image/verify.h"
#include "stage1/extract.h"
#include "stage1/stage1.h"

// Serves --info, --check and --list; each path ends the process, with 0 on success or through
// Bail(-1) on failure, and never returns to Main64. --info needs no facts and only prints digests
// when they are known.
void Stage1::LookAtImage(const servinst::ImagePieces& image, const servinst::ArchiveType& type) {
  const servinst::Facts* f = facts;
  if (look == kInfo) {
    PrintVersion();
    std::printf("tag: %s\n", type.tag);
    std::printf("archive: %" PRIu64 " bytes", image.archiveSize);
    if (f != nullptr) std::printf(", sha256 %s", servinst::HexDigest(f->archiveSha256).c_str());
    // A zero helper size means the image carries no helper piece.
    if (image.helperSize == 0) {
      std::printf("\nhelper: none\n");
    } else {
      std::printf("\nhelper: %" PRIu64 " bytes", image.helperSize);
      if (f != nullptr) std::printf(", sha256 %s", servinst::HexDigest(f->helperSha256).c_str());
      std::printf("\n");
    }
    if (f != nullptr) std::printf("unpacked: %" PRIu64 " bytes\n", f->unpackedSize);
    if (f != nullptr && f->level != 0) std::printf("level: %u\n", f->level);
    if (f != nullptr && f->secondStage[0] != '\0')
      std::printf("second stage: %s\n", f->secondStage);
    std::fflush(nullptr);
    std::exit(0);
  }
  // Checking and listing verify against recorded digests, so without facts both stop here.
  if (f == nullptr) Bail(-1, "Error: this image records no digests to verify\n");

  // Both pieces are checked before anything of them runs.
  const bool helperOk =
      image.helperSize == 0 ||
      servinst::RangeMatches(image.fd, image.helperOffset, image.helperSize, f->helperSha256);
  // Both ranges are hashed before either result is printed, so --check reports the state of both
  // pieces.
  const bool archiveOk =
      servinst::RangeMatches(image.fd, image.archiveOffset, image.archiveSize, f->archiveSha256);
  if (look == kCheck) {
    std::printf("helper: %s\narchive: %s\n",
                image.helperSize == 0 ? "none" : (helperOk ? "ok" : "damaged"),
                archiveOk ? "ok" : "damaged");
  }
  // After --check has printed its report, a damaged piece still ends the run with -1; the helper
  // is reported first.
  if (!helperOk) Bail(-1, ("Error: " + servinst::DamageReport("helper") + "\n").c_str());
  if (!archiveOk) Bail(-1, ("Error: " + servinst::DamageReport("archive") + "\n").c_str());
  if (look == kCheck) {
    std::fflush(nullptr);
    std::exit(0);
  }

  std::string error;
  int helper = -1;
  if (image.helperSize != 0) {
    // The helper runs from the copy that was checked, never from a name.
    bool damaged = false;
    // The current directory takes the place of the unpack directory that an installation run
    // passes here.
    if (!servinst::LoadHelper(image, AT_FDCWD, f->helperSha256, &helper, &damaged, &error)) {
      Bail(-1, ("Error: " + (damaged ? servinst::DamageReport("helper") : error) + "\n").c_str());
    }
  }
  // Flushed so that buffered output is written before the listing.
  std::fflush(nullptr);
  const bool listed = servinst::ListArchive(type, image, helper, &error);
  // Closed whether or not the listing succeeded, before any Bail.
  if (helper >= 0) close(helper);
  if (!listed) Bail(-1, ("Error: cannot list the archive (" + error + ")\n").c_str());
  std::fflush(nullptr);
  std::exit(0);
}
