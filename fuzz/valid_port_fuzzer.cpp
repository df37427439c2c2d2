// Fuzzes ValidPort: the input is the text a user typed for a port. Checked
// against what a port text is: decimal digits only, naming 1 to 65535.
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "servinstlib/servinstlib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzzutil::Check;
  // The text as a C string: an embedded NUL ends it.
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(std::strlen(text.c_str()));

  bool allDigits = true;
  long long value = 0;  // saturates well above any port
  for (unsigned char c : text) {
    if (!std::isdigit(c)) {
      allDigits = false;
      break;
    }
    if (value < INT_MAX) value = value * 10 + (c - '0');
  }

  const int kUntouched = -424242;
  int port = kUntouched;
  const int valid = ServerInstaller::ValidPort(text.c_str(), port);
  const std::string detail =
      "[" + text + "] -> " + std::to_string(valid) + ", port " + std::to_string(port);

  Check(valid == 0 || valid == 1, "ValidPort answered neither 0 nor 1", detail);
  if (!allDigits) {
    Check(valid == 0, "a text with a non-digit was accepted", detail);
    Check(port == kUntouched, "a text with a non-digit stored a port", detail);
    return 0;
  }
  Check(port != kUntouched, "a digit string stored nothing", detail);
  const bool inRange = value >= 1 && value <= 65535;
  Check(valid == (inRange ? 1 : 0), "the answer does not match the number's range", detail);
  if (value <= INT_MAX) {
    Check(port == value, "the stored port is not the number read", detail);
  } else {
    Check(port < 1 || port > 65535, "an overlong digit string stored a valid port", detail);
  }
  return 0;
}
