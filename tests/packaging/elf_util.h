// Reading ELF files in tests: the dynamic loader a program asks for and the
// C library versions it needs.
#ifndef SERVINST_TESTS_PACKAGING_ELF_UTIL_H
#define SERVINST_TESTS_PACKAGING_ELF_UTIL_H

#include <elf.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace elfutil {

/// What the checks need of one ELF file.
struct ElfReport {
  std::string error;                  ///< not a readable 64-bit ELF file
  std::string interpreter;            ///< PT_INTERP's path, empty when static
  std::vector<std::string> versions;  ///< GLIBC_ versions it needs
};

template <typename T>
inline bool At(const std::string& b, uint64_t off, T* out) {
  if (off > b.size() || sizeof(T) > b.size() - off) return false;
  std::memcpy(out, b.data() + off, sizeof(T));
  return true;
}

inline ElfReport Inspect(const std::string& b) {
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
inline bool AboveGlibc217(const std::string& v) {
  unsigned major = 0, minor = 0;
  if (std::sscanf(v.c_str(), "GLIBC_%u.%u", &major, &minor) != 2) return true;
  return major > 2 || (major == 2 && minor > 17);
}

/// Failures of the check on one piece; empty when it passes.
inline std::string Check(const std::string& bytes) {
  ElfReport r = Inspect(bytes);
  if (!r.error.empty()) return r.error;
  std::string out;
  if (!r.interpreter.empty()) out += "needs the dynamic loader " + r.interpreter + "; ";
  for (const std::string& v : r.versions) {
    if (AboveGlibc217(v)) out += "needs " + v + "; ";
  }
  return out;
}

}  // namespace elfutil

#endif  // SERVINST_TESTS_PACKAGING_ELF_UTIL_H
