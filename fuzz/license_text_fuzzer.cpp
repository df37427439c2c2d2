// Fuzzes ExtractLicenseText: the input is the content of a licence file.
// Checked against what the text is: what lies between the first start marker
// and the first end marker within the first 32,768 bytes, up to a zero byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "servinstlib/servinstlib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzzutil::Check;
  const std::string path = fuzzutil::ScratchDir() + "/license.txt";
  fuzzutil::WriteFile(path, data, size);

  fuzzutil::FuzzInstaller inst;
  char* text = inst.ExtractLicenseText(path.c_str());

  const size_t kSearched = 32768;
  std::string head(reinterpret_cast<const char*>(data), size < kSearched ? size : kSearched);
  head.resize(std::strlen(head.c_str()));
  const std::string kStart = "<LicenseText>", kEnd = "</LicenseText>";
  const size_t start = head.find(kStart);
  const size_t end = head.find(kEnd);
  const bool found =
      start != std::string::npos && end != std::string::npos && end > start + kStart.size();

  if (!found) {
    Check(text == nullptr, "a licence text came out of a file without one", text ? text : "");
  } else {
    const std::string want = head.substr(start + kStart.size(), end - start - kStart.size());
    Check(text != nullptr, "the licence text between the markers was not found", want);
    Check(want == text, "the licence text differs from what lies between the markers",
          "want [" + want + "]\ngot  [" + text + "]");
  }
  delete[] text;

  Check(inst.ExtractLicenseText((path + ".absent").c_str()) == nullptr,
        "a licence text came out of a missing file");
  Check(inst.commands == 0, "extracting a licence text ran a shell command");
  return 0;
}
