// The image format shared by the stub and the packer: the archive type
// table checked row by row against the real compressors and helpers, the
// search for the facts block, and the rule for second stage names.
#include "image/archive_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "image/facts.h"
#include "image/facts_magic.h"
#include "image/image_facts.h"
#include "testutil.h"

namespace {

using servinst::ArchiveType;
using testutil::Quote;
using testutil::RunCommand;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

/// The command the stub unpacks a pipe type with: its system decompressor,
/// or the helper the build made for it.
std::string UnpackCommand(const ArchiveType& t) {
  std::string command = t.systemDecompressor != nullptr
                            ? std::string(t.systemDecompressor)
                            : Quote(std::string(SERVINST_BINARY_DIR) + "/" +
                                    (t.bundledHelper ? t.bundledHelper : ""));
  for (const char* const* a = t.decompressArgs; *a != nullptr; ++a)
    command += " " + std::string(*a);
  return command;
}

TEST(ArchiveTypesTest, EveryRowPacksWhatItUnpacks) {
  TempDir tmp;
  ASSERT_EQ(RunCommand("mkdir -p tree/Bin && seq 1 5000 > tree/Bin/numbers", tmp.path()).status, 0);
  for (size_t i = 0; i < servinst::kArchiveTypeCount; ++i) {
    const ArchiveType& t = servinst::kArchiveTypes[i];
    SCOPED_TRACE(t.tag);
    EXPECT_EQ(servinst::FindArchiveType(t.tag), &t);
    EXPECT_LT(std::strlen(t.tag), servinst::kFactsTagSize + 1);
    // A type either pipes a tar stream or has its helper unpack a file.
    EXPECT_NE(t.IsPipe(), t.archiveFile != nullptr);
    if (!t.IsPipe()) {
      EXPECT_TRUE(t.NeedsHelper()) << "a file type is unpacked by its helper";
      EXPECT_EQ(t.compress, nullptr) << "the packer makes only tar streams";
      continue;
    }
    // The packer can read what it is given: by the host or by the helper.
    EXPECT_TRUE(t.hostDecompress != nullptr || t.NeedsHelper());
    EXPECT_EQ(t.NeedsHelper(), t.bundledHelper != nullptr) << "a helper ships for each helper type";
    EXPECT_EQ(t.NeedsHelper(), t.probe != nullptr) << "each helper is probed before it is packed";
    if (t.compress == nullptr) continue;
    EXPECT_EQ(std::strstr(t.compress, "%d") != nullptr, t.maxLevel > 0);
    EXPECT_LE(t.minLevel, t.maxLevel);
    // Packed at each end of its levels, unpacked the way the stub does it.
    for (int level : {t.minLevel, t.maxLevel}) {
      char compress[64];
      std::snprintf(compress, sizeof compress, t.compress, level);
      RunResult r = RunCommand("tar -C tree -cf - . | " + std::string(compress) + " > packed && " +
                                   UnpackCommand(t) +
                                   " < packed | tar -xOf - ./Bin/numbers | "
                                   "cmp - tree/Bin/numbers",
                               tmp.path());
      EXPECT_EQ(r.status, 0) << compress << "\n" << r.err;
      if (t.hostDecompress != nullptr) {
        EXPECT_EQ(RunCommand(std::string(t.hostDecompress) + " < packed | tar -tf - ./Bin/numbers",
                             tmp.path())
                      .out,
                  "./Bin/numbers\n");
      }
    }
  }
  for (const char* unknown : {"", "bz", "bz2 ", "BZ2", "tar"}) {
    EXPECT_EQ(servinst::FindArchiveType(unknown), nullptr) << unknown;
  }
}

TEST(ArchiveTypesTest, EachProbeGivesTheProbeTextThroughTheRealDecompressor) {
  TempDir tmp;
  for (size_t i = 0; i < servinst::kArchiveTypeCount; ++i) {
    const ArchiveType& t = servinst::kArchiveTypes[i];
    if (t.probe == nullptr) continue;
    SCOPED_TRACE(t.tag);
    ASSERT_TRUE(
        WriteFile(tmp / "probe", std::string(reinterpret_cast<const char*>(t.probe), t.probeSize)));
    RunResult r = RunCommand(UnpackCommand(t) + " < probe", tmp.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(servinst::kProbeText, servinst::kProbeTextSize));
  }
}

TEST(FactsMagicTest, TheBlockIsFoundOnlyWhenItIsThereOnceAndWhole) {
  const char magicBytes[16] = SERVINST_FACTS_MAGIC;
  const std::string magic(magicBytes, sizeof magicBytes);
  const std::string block = magic + std::string(servinst::kFactsSize - magic.size(), '\0');
  struct Case {
    std::string name, data;
    size_t at;  // where the block is found (when `error` is empty)
    std::string error;
  } cases[] = {
      {"once", "abc" + block + "xyz", 3, ""},
      {"at the start", block, 0, ""},
      {"near miss", magic.substr(0, 15) + "?" + block, 16, ""},
      {"none", "abc" + magic.substr(1), 0, "no facts block in the stub"},
      {"empty", "", 0, "no facts block in the stub"},
      {"twice", block + "x" + block, 0, "the facts block's magic occurs 2 times in the stub"},
      {"cut off", "abc" + block.substr(0, 100), 0, "the stub's facts block is cut off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t at = 12345;
    std::string error;
    EXPECT_EQ(servinst::FindFactsBlock(c.data.data(), c.data.size(), &at, &error), c.error.empty());
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(at, c.at);
    }
  }
  // The next occurrence from a given offset; the length when there is none.
  const std::string twice = "ab" + magic + "cd" + magic;
  EXPECT_EQ(servinst::NextFactsMagic(twice.data(), twice.size(), 0), 2u);
  EXPECT_EQ(servinst::NextFactsMagic(twice.data(), twice.size(), 3), 20u);
  EXPECT_EQ(servinst::NextFactsMagic(twice.data(), twice.size(), 21), twice.size());
  EXPECT_EQ(servinst::NextFactsMagic(twice.data(), twice.size(), twice.size() + 5), twice.size());
}

TEST(SecondStageNameTest, OnlyPlainPathsInsideTheTreeAreTaken) {
  struct Case {
    std::string name, error;  // error: the end of the reason ("" taken)
  } cases[] = {
      {"Install/run-me", ""},
      {"setup", ""},
      {"a.b/..c/d..", ""},
      {std::string(63, 'x'), ""},
      {"", "\"\" is empty"},
      {std::string(64, 'x'), " is longer than 63 bytes"},
      {"/bin/sh", "\"/bin/sh\" is not relative to the tree"},
      {"../x",
       "\"../x\" has an empty, \".\" or \"..\" component (give a plain path inside the tree)"},
      {"a/../b", "component (give a plain path inside the tree)"},
      {"a/..", "component (give a plain path inside the tree)"},
      {"./a", "component (give a plain path inside the tree)"},
      {"a//b", "component (give a plain path inside the tree)"},
      {"a/", "component (give a plain path inside the tree)"},
      {"a\nb", "\"a\nb\" holds a control character"},
      {"a\x7f", "holds a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(servinst::CheckSecondStageName(c.name.c_str(), &error), c.error.empty());
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(error.rfind("the second stage's name \"", 0), 0u) << error;
      ASSERT_GE(error.size(), c.error.size());
      EXPECT_EQ(error.substr(error.size() - c.error.size()), c.error);
    }
  }
}

}  // namespace
