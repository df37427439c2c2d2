// servinst-mkimage: packs a distribution into one self-extracting image, or
// checks an image that was packed.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/package_info.h"
#include "image/archive_types.h"
#include "packaging/packer.h"

#ifndef MKIMAGE_LIBEXEC_FROM_BIN
// FindLayout joins this to the packer's own folder, so the installed stub, helpers and reference
// setup are found wherever the binary sits.
#define MKIMAGE_LIBEXEC_FROM_BIN "../libexec/servinst"
#endif
#ifndef MKIMAGE_VERSION
#define MKIMAGE_VERSION "0"
#endif

namespace {

const char kProg[] = "servinst-mkimage";

/// One option: its name, the field it sets (a value, or a flag when `flag`
/// is set), its value's name and its help (null: made from the archive
/// type table by TableHelp).
struct OptionRow {
  const char* name;
  // Each row sets exactly one of field and flag; main handles the option as a flag whenever flag
  // is non-null.
  std::string mkimage::Options::*field;
  bool mkimage::Options::*flag;
  const char* value;
  const char* help;
};

// Row order matters only for the help output; main scans every row for each argument, and the
// names are unique.
const OptionRow kOptions[] = {
    {"--output", &mkimage::Options::output, nullptr, "IMAGE", "the image to write (not a folder)"},
    {"--tree", &mkimage::Options::tree, nullptr, "DIR",
     "archive this folder (entries ./Bin/setup, ...)"},
    {"--archive", &mkimage::Options::archive, nullptr, "FILE", "take this ready archive as it is"},
    {"--tag", &mkimage::Options::tag, nullptr, "TAG", nullptr},
    {"--level", &mkimage::Options::level, nullptr, "N", nullptr},
    {"--helper", &mkimage::Options::helper, nullptr, "PATH", "decompressor to append, or none"},
    {"--stub", &mkimage::Options::stub, nullptr, "PATH",
     "prebuilt stub (default: the installed one)"},
    {"--with-reference-setup", nullptr, &mkimage::Options::withReferenceSetup, "",
     "add the installed reference setup to the tree as Bin/setup"},
    {"--no-setup", nullptr, &mkimage::Options::noSetup, "",
     "pack a tree without an executable Bin/setup"},
    {"--setup", &mkimage::Options::setup, nullptr, "NAME",
     "start the tree's NAME (a relative path) instead of Bin/setup"},
    {"--allow-world-writable", nullptr, &mkimage::Options::allowWorldWritable, "",
     "pack world-writable entries"},
    {"--allow-setid", nullptr, &mkimage::Options::allowSetid, "",
     "pack set-user-ID and set-group-ID files"},
    {"--verify", &mkimage::Options::verify, nullptr, "IMAGE",
     "check IMAGE against its recorded digests"},
};

/// The help of an option whose text lists the archive type tags: --tag,
/// or --level with each tag's levels.
std::string TableHelp(const OptionRow& row) {
  // With levels, only tags whose maxLevel is positive are listed (a tag with levels 1 to 9 gives
  // "tag 1-9"); without, every tag is listed and the first is marked as the default.
  const bool levels = std::strcmp(row.name, "--level") == 0;
  std::vector<std::string> items;
  for (size_t i = 0; i < servinst::kArchiveTypeCount; ++i) {
    const servinst::ArchiveType& t = servinst::kArchiveTypes[i];
    if (!levels) {
      items.push_back(std::string(t.tag) + (i == 0 ? " (default)" : ""));
    } else if (t.maxLevel > 0) {
      items.push_back(std::string(t.tag) + " " + std::to_string(t.minLevel) + "-" +
                      std::to_string(t.maxLevel));
    }
  }
  std::string help = levels ? "compression level: " : "";
  for (size_t i = 0; i < items.size(); ++i) {
    // Tags are joined as "a, b or c"; levels are joined with commas only.
    help += (i == 0 ? "" : !levels && i + 1 == items.size() ? " or " : ", ") + items[i];
  }
  return levels ? help + " (default: the highest)" : help;
}

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: %s --output IMAGE (--tree DIR | --archive FILE) [--tag TAG]\n"
               "                        [--level N] [--helper PATH|none] [--stub PATH]\n"
               "                        [--with-reference-setup] [--no-setup | --setup NAME]\n"
               "                        [--allow-world-writable] [--allow-setid]\n"
               "       %s --verify IMAGE\n"
               "       %s --version\n\n",
               kProg, kProg, kProg);
  for (const OptionRow& row : kOptions) {
    // Rows with a null help take their text from TableHelp, so the help stays in step with the
    // archive type table.
    const std::string help = row.help != nullptr ? row.help : TableHelp(row);
    std::fprintf(to, "  %-22s %-6s %s\n", row.name, row.value, help.c_str());
  }
}

void Version() { std::printf("%s %s\n%s\n", kProg, MKIMAGE_VERSION, PackageInfo::VersionString()); }

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "%s: error: %s\n", kProg, message.c_str());
  // Status 2 marks a usage or packing error; Verify's own nonzero codes reach the caller unchanged
  // through main.
  std::exit(2);
}

void OnSignal(int sig) {
  // Deletes the half-written image, then restores the default action and re-raises, so the process
  // still ends with the signal's usual status.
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
  // readlink adds no terminator, hence the byte kept free; if it fails the layout stays empty and
  // Pack reports the missing stub.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return layout;
  self[n] = '\0';
  std::string dir(self);
  dir.resize(dir.rfind('/'));
  // The libexec folder is tried first; a stub or helper found there is not replaced by one beside
  // the binary.
  for (const std::string& base : {dir + "/" MKIMAGE_LIBEXEC_FROM_BIN, dir}) {
    if (layout.stub.empty() && Executable(base + "/stub")) layout.stub = base + "/stub";
    for (size_t i = 0; i < servinst::kArchiveTypeCount; ++i) {
      const char* name = servinst::kArchiveTypes[i].bundledHelper;
      if (name != nullptr && layout.helpers.count(name) == 0 && Executable(base + "/" + name)) {
        layout.helpers[name] = base + "/" + name;
      }
    }
  }
  // The reference setup: installed beside the stub, or built in the build
  // tree's installer folder.
  for (const std::string& path :
       {dir + "/" MKIMAGE_LIBEXEC_FROM_BIN "/setup", dir + "/installer/setup"}) {
    if (layout.setup.empty() && Executable(path)) layout.setup = path;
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
    if (arg == "--version") {
      Version();
      return 0;
    }
    const OptionRow* row = nullptr;
    for (const OptionRow& r : kOptions) {
      if (arg == r.name) row = &r;
    }
    if (row == nullptr) Die("unknown argument: " + arg + " (see --help)");
    if (row->flag != nullptr) {
      // A flag or value given twice is refused instead of letting the later one win.
      if (opts.*(row->flag)) Die("option " + arg + " given twice");
      opts.*(row->flag) = true;
      continue;
    }
    if (i + 1 >= argc) Die("option " + arg + " needs a value");
    if (!(opts.*(row->field)).empty()) Die("option " + arg + " given twice");
    // The next argument is taken as the value even if it starts with dashes; an empty value would
    // read as not given, so it is refused.
    opts.*(row->field) = argv[++i];
    if ((opts.*(row->field)).empty()) Die("option " + arg + " needs a non-empty value");
  }

  std::string report, err;
  if (!opts.verify.empty()) {
    for (const OptionRow& row : kOptions) {
      // --verify must stand alone: any other set flag or non-empty value stops the run before
      // Verify.
      const bool given = row.flag != nullptr ? opts.*(row.flag) : !(opts.*(row.field)).empty();
      if (given && row.field != &mkimage::Options::verify) Die("--verify takes no other option");
    }
    int rc = mkimage::Verify(opts.verify, &report, &err);
    // The report is printed even on failure and flushed before the error goes to stderr, so the
    // two appear in order.
    std::fputs(report.c_str(), stdout);
    std::fflush(stdout);
    if (rc != 0) {
      std::fprintf(stderr, "%s: error: %s\n", kProg, err.c_str());
      return rc;
    }
    return 0;
  }

  // Handlers are set only for packing, so an interrupted run removes its partial image; ignoring
  // SIGPIPE turns a closed pipe to a child into a write error.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  std::string warnings;
  const bool packed = mkimage::Pack(opts, FindLayout(), &report, &warnings, &err);
  // Warnings are shown even when packing then fails.
  if (!warnings.empty()) std::fputs(warnings.c_str(), stderr);
  if (!packed) Die(err);
  std::printf("%s: %s", kProg, report.c_str());
  return 0;
}
