/*
 * Writes and reads the digest list: a fixed header line, then one line per file giving its mode,
 * SHA-256 digest, size and escaped path. EscapeLine and UnescapeLine keep a path on a single line.
 * FormatDigestList uses EscapeLine and ParseDigestList uses UnescapeLine, so each path read back
 * matches the one written.
 */
#include "base/digest_list.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace servinst {

namespace {

/// The first line of every list; a later format gets another number.
constexpr const char kHeader[] = "vireo-dist-digests 1";

}  // namespace

std::string EscapeLine(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

bool UnescapeLine(const std::string& s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      *out += s[i];
      continue;
    }
    // A backslash must be followed by another character, so a text ending in a lone backslash is
    // rejected.
    if (++i == s.size()) return false;
    if (s[i] == '\\') {
      *out += '\\';
    } else if (s[i] == 'n') {
      *out += '\n';
    } else {
      return false;
    }
  }
  return true;
}

std::string FormatDigestList(const std::vector<DigestListEntry>& entries) {
  // "file <mode> <digest> <size> <path>", the manifest's line with the size
  // added before the path.
  std::string text = std::string(kHeader) + "\n";
  for (const DigestListEntry& e : entries) {
    char mode[8];
    // The mode is masked to 07777 and printed as four octal digits; for example, 0100755 is
    // written as "0755".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(e.mode & 07777));
    text += std::string("file ") + mode + " " + e.sha256 + " " + std::to_string(e.size) + " " +
            EscapeLine(e.path) + "\n";
  }
  return text;
}

bool ParseDigestList(const std::string& text, std::vector<DigestListEntry>* entries,
                     std::string* err) {
  std::vector<DigestListEntry> out;
  size_t lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    // Every line, including the last, must end in a line feed.
    if (end == std::string::npos) {
      *err = "the digest list ends in the middle of a line";
      return false;
    }
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    auto bad = [&]() {
      *err = "line " + std::to_string(lineNo) + " of the digest list is not a digest line";
      return false;
    };
    if (lineNo == 1) {
      if (line != kHeader) return bad();
      continue;
    }
    // "file " + mode(4) + " " + digest(64) + " " + size + " " + path
    const size_t sizeAt = 5 + 4 + 1 + 64 + 1;
    if (line.compare(0, 5, "file ") != 0 || line.size() < sizeAt + 3 || line[9] != ' ' ||
        line[sizeAt - 1] != ' ')
      return bad();
    DigestListEntry e;
    char* stop = nullptr;
    const std::string mode = line.substr(5, 4);
    e.mode = static_cast<mode_t>(std::strtoul(mode.c_str(), &stop, 8));
    // strtoul accepts leading blanks and signs, so the mode must also consist only of octal
    // digits.
    if (*stop != '\0' || mode.find_first_not_of("01234567") != std::string::npos) return bad();
    e.sha256 = line.substr(10, 64);
    if (e.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) return bad();
    const size_t blank = line.find(' ', sizeAt);
    // When the blank is at sizeAt, the size field is empty.
    if (blank == std::string::npos || blank == sizeAt) return bad();
    const std::string size = line.substr(sizeAt, blank - sizeAt);
    if (size.find_first_not_of("0123456789") != std::string::npos) return bad();
    errno = 0;
    e.size = std::strtoull(size.c_str(), nullptr, 10);
    // A size beyond the range of unsigned long long sets ERANGE.
    if (errno == ERANGE) return bad();
    // The path is everything after the blank that follows the size, so it can contain spaces.
    if (!UnescapeLine(line.substr(blank + 1), &e.path) || e.path.empty()) return bad();
    out.push_back(e);
  }
  // A text holding only the header is accepted and yields no entries.
  if (lineNo == 0) {
    *err = "the digest list is empty";
    return false;
  }
  *entries = out;
  return true;
}

}  // namespace servinst
