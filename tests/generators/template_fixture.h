// Expected texts of the generated files: the committed template fixtures with
// their {Name} placeholders filled in.
#ifndef SERVINST_TESTS_GENERATORS_TEMPLATE_FIXTURE_H
#define SERVINST_TESTS_GENERATORS_TEMPLATE_FIXTURE_H

#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace fixture {

/// Placeholder name (without braces) to inserted text.
using Values = std::map<std::string, std::string>;

/// The product name that both generators insert.
inline const char kProductName[] = "Vireo Server";

/// The fixture `name` from this test folder; empty when it can't be read.
inline std::string Load(const std::string& name) {
  return testutil::ReadFile(std::string(SERVINST_TEST_DATA_DIR) + "/" + name);
}

/// `tmpl` with every "{name}" of `values` replaced by its text. Other braces
/// stay as they are.
inline std::string Fill(const std::string& tmpl, const Values& values) {
  std::string out;
  for (size_t pos = 0; pos < tmpl.size();) {
    bool replaced = false;
    if (tmpl[pos] == '{') {
      for (const auto& [name, text] : values) {
        if (tmpl.compare(pos, name.size() + 2, "{" + name + "}") == 0) {
          out += text;
          pos += name.size() + 2;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += tmpl[pos++];
  }
  return out;
}

/// The lines of `text`, each without its line feed; a final line feed does
/// not open another line.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

/// The text between `before` and `after` when `line` is exactly
/// before + text + after; "<no match>" otherwise.
inline std::string Between(const std::string& line, const std::string& before,
                           const std::string& after) {
  if (line.size() < before.size() + after.size() || line.compare(0, before.size(), before) != 0 ||
      line.compare(line.size() - after.size(), after.size(), after) != 0) {
    return "<no match>";
  }
  return line.substr(before.size(), line.size() - before.size() - after.size());
}

/// The ad host of a generated configuration text, read from its ad URL line.
inline std::string ConfigAdHost(const std::string& text) {
  const size_t kAdUrlLine = 357;
  auto lines = Lines(text);
  if (lines.size() < kAdUrlLine) return "<no line>";
  return Between(lines[kAdUrlLine - 1], "                <Var AdURL=\"http://",
                 "/ads/t4ads_def.html\"/>");
}

}  // namespace fixture

#endif  // SERVINST_TESTS_GENERATORS_TEMPLATE_FIXTURE_H
