// What an image carries must start on old systems: every program piece
// (stub, helper, the setup inside the archive) is read as ELF and may ask for
// no dynamic loader and no C library version above 2.17.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image_util.h"
#include "testutil.h"

namespace {

using testutil::Quote;
using testutil::ReadFile;
using testutil::RunCommand;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

/// What the checks need of one ELF file.
struct ElfReport {
  std::string error;                  ///< not a readable 64-bit ELF file
  std::string interpreter;            ///< PT_INTERP's path, empty when static
  std::vector<std::string> versions;  ///< GLIBC_ versions it needs
};

template <typename T>
bool At(const std::string& b, uint64_t off, T* out) {
  if (off > b.size() || sizeof(T) > b.size() - off) return false;
  std::memcpy(out, b.data() + off, sizeof(T));
  return true;
}

ElfReport Inspect(const std::string& b) {
  ElfReport r;
  Elf64_Ehdr eh;
  if (!At(b, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64) {
    r.error = "not a 64-bit ELF file";
    return r;
  }
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (!At(b, eh.e_phoff + uint64_t(i) * eh.e_phentsize, &ph)) r.error = "cut program headers";
    if (ph.p_type == PT_INTERP && ph.p_offset + ph.p_filesz <= b.size()) {
      r.interpreter = std::string(b.c_str() + ph.p_offset);
    }
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  for (int i = 0; i < eh.e_shnum; ++i) {
    if (!At(b, eh.e_shoff + uint64_t(i) * eh.e_shentsize, &sections[i])) {
      r.error = "cut section headers";
      return r;
    }
  }
  for (const Elf64_Shdr& sh : sections) {
    if (sh.sh_type != SHT_GNU_verneed || sh.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strtab = sections[sh.sh_link];
    uint64_t off = sh.sh_offset;
    for (uint64_t n = 0; n < sh.sh_info; ++n) {
      Elf64_Verneed vn;
      if (!At(b, off, &vn)) break;
      uint64_t aux = off + vn.vn_aux;
      for (int k = 0; k < vn.vn_cnt; ++k) {
        Elf64_Vernaux va;
        if (!At(b, aux, &va)) break;
        if (strtab.sh_offset + va.vna_name < b.size()) {
          std::string name(b.c_str() + strtab.sh_offset + va.vna_name);
          if (name.rfind("GLIBC_", 0) == 0) r.versions.push_back(name);
        }
        aux += va.vna_next;
      }
      if (vn.vn_next == 0) break;
      off += vn.vn_next;
    }
  }
  return r;
}

/// True when "GLIBC_a.b[.c]" is above 2.17.
bool AboveGlibc217(const std::string& v) {
  unsigned major = 0, minor = 0;
  if (std::sscanf(v.c_str(), "GLIBC_%u.%u", &major, &minor) != 2) return true;
  return major > 2 || (major == 2 && minor > 17);
}

/// Failures of the check on one piece; empty when it passes.
std::string Check(const std::string& bytes) {
  ElfReport r = Inspect(bytes);
  if (!r.error.empty()) return r.error;
  std::string out;
  if (!r.interpreter.empty()) out += "needs the dynamic loader " + r.interpreter + "; ";
  for (const std::string& v : r.versions) {
    if (AboveGlibc217(v)) out += "needs " + v + "; ";
  }
  return out;
}

TEST(ElfCheckTest, TheCheckCatchesADynamicProgram) {
  // The machine's own shell is dynamic and needs a recent C library.
  const std::string failure = Check(ReadFile("/bin/sh"));
  EXPECT_NE(failure.find("needs the dynamic loader /lib64/ld-linux-x86-64.so.2"), std::string::npos)
      << failure;
  EXPECT_NE(failure.find("needs GLIBC_2.3"), std::string::npos) << failure;
  EXPECT_EQ(Check("#!/bin/sh\n"), "not a 64-bit ELF file");
  EXPECT_FALSE(AboveGlibc217("GLIBC_2.17"));
  EXPECT_FALSE(AboveGlibc217("GLIBC_2.2.5"));
  EXPECT_TRUE(AboveGlibc217("GLIBC_2.18"));
  EXPECT_TRUE(AboveGlibc217("GLIBC_3.0"));
}

TEST(ElfCheckTest, EveryProgramInTheImagesIsStatic) {
  if (SERVINST_SANITIZED) GTEST_SKIP() << "sanitized builds link the image's programs dynamically";
  TempDir tmp;
  // The sample image as built, and the same tree packed as zst.
  const std::string image = std::string(SERVINST_BINARY_DIR) + "/vireo-install.bin";
  RunResult packed = RunCommand(Quote(imageutil::kPacker) + " --output zst.img --tag zst --tree " +
                                    Quote(std::string(SERVINST_BINARY_DIR) + "/image-tree"),
                                tmp.path());
  ASSERT_EQ(packed.status, 0) << packed.err;
  for (const std::string& path : {image, tmp / "zst.img"}) {
    SCOPED_TRACE(path);
    imageutil::Pieces p = imageutil::Split(path);
    ASSERT_TRUE(p.ok);
    ASSERT_FALSE(p.helper.empty());
    EXPECT_EQ(Check(p.stub), "") << "stub";
    EXPECT_EQ(Check(p.helper), "") << "helper";
    ASSERT_TRUE(WriteFile(tmp / "helper", p.helper, 0755));
    ASSERT_TRUE(WriteFile(tmp / "archive", p.archive));
    RunResult r = RunCommand(
        "rm -rf x && mkdir x && ./helper -dc < archive | tar -C x -xf - ./Bin/setup", tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Check(ReadFile(tmp / "x/Bin/setup")), "") << "Bin/setup";
  }
}

}  // namespace
