// servinst-mkimage: packs a distribution into one self-extracting image, or
// checks an image that was packed.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "packaging/packer.h"

#ifndef MKIMAGE_LIBEXEC_FROM_BIN
#define MKIMAGE_LIBEXEC_FROM_BIN "../libexec/servinst"
#endif

namespace {

const char kProg[] = "servinst-mkimage";

/// One option: its name, the field it sets, its value's name and its help.
struct OptionRow {
  const char* name;
  std::string mkimage::Options::*field;
  const char* value;
  const char* help;
};

const OptionRow kOptions[] = {
    {"--output", &mkimage::Options::output, "IMAGE", "the image to write (not a folder)"},
    {"--tree", &mkimage::Options::tree, "DIR", "archive this folder (entries ./Bin/setup, ...)"},
    {"--archive", &mkimage::Options::archive, "FILE", "take this ready archive as it is"},
    {"--tag", &mkimage::Options::tag, "TAG", "bz2 (default), zst, tgz, tz, rzt or zip"},
    {"--helper", &mkimage::Options::helper, "PATH", "decompressor to append, or none"},
    {"--stub", &mkimage::Options::stub, "PATH", "prebuilt stub (default: the installed one)"},
    {"--verify", &mkimage::Options::verify, "IMAGE", "check IMAGE against its recorded digests"},
};

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: %s --output IMAGE (--tree DIR | --archive FILE) [--tag TAG]\n"
               "                        [--helper PATH|none] [--stub PATH]\n"
               "       %s --verify IMAGE\n\n",
               kProg, kProg);
  for (const OptionRow& row : kOptions) {
    std::fprintf(to, "  %-9s %-6s %s\n", row.name, row.value, row.help);
  }
}

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "%s: error: %s\n", kProg, message.c_str());
  std::exit(2);
}

void OnSignal(int sig) {
  mkimage::RemovePartialImage();
  signal(sig, SIG_DFL);
  raise(sig);
}

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

/// The stub and helpers installed with the packer: in the libexec folder
/// beside its bin folder, or, in a build tree, beside the packer itself.
mkimage::Layout FindLayout() {
  mkimage::Layout layout;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return layout;
  self[n] = '\0';
  std::string dir(self);
  dir.resize(dir.rfind('/'));
  for (const std::string& base : {dir + "/" MKIMAGE_LIBEXEC_FROM_BIN, dir}) {
    if (layout.stub.empty() && Executable(base + "/stub")) layout.stub = base + "/stub";
    if (layout.bunzip.empty() && Executable(base + "/bunzip")) layout.bunzip = base + "/bunzip";
    if (layout.unzstd.empty() && Executable(base + "/unzstd")) layout.unzstd = base + "/unzstd";
  }
  return layout;
}

}  // namespace

int main(int argc, char** argv) {
  mkimage::Options opts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      return 0;
    }
    const OptionRow* row = nullptr;
    for (const OptionRow& r : kOptions) {
      if (arg == r.name) row = &r;
    }
    if (row == nullptr) Die("unknown argument: " + arg + " (see --help)");
    if (i + 1 >= argc) Die("option " + arg + " needs a value");
    if (!(opts.*(row->field)).empty()) Die("option " + arg + " given twice");
    opts.*(row->field) = argv[++i];
    if ((opts.*(row->field)).empty()) Die("option " + arg + " needs a non-empty value");
  }

  std::string report, err;
  if (!opts.verify.empty()) {
    if (!opts.output.empty() || !opts.tree.empty() || !opts.archive.empty() || !opts.tag.empty() ||
        !opts.helper.empty() || !opts.stub.empty()) {
      Die("--verify takes no other option");
    }
    int rc = mkimage::Verify(opts.verify, &report, &err);
    std::fputs(report.c_str(), stdout);
    std::fflush(stdout);
    if (rc != 0) {
      std::fprintf(stderr, "%s: error: %s\n", kProg, err.c_str());
      return rc;
    }
    return 0;
  }

  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  if (!mkimage::Pack(opts, FindLayout(), &report, &err)) Die(err);
  std::printf("%s: %s", kProg, report.c_str());
  return 0;
}
