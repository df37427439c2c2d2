/*
 * Checks whether text can stand in a generated file or name a password file, and escapes text for
 * the shell. A check returns null when the value passes, else the first offending character or,
 * for user names, a static reason. DescribeChar turns such a character into message text. A null
 * value passes every finder and escapes to an empty string.
 */
#include "generators/valuecheck.h"

#include <cstdio>
#include <cstring>

namespace servinst {

namespace {

// The unsigned cast keeps bytes 0x80 and above, negative where char is signed, from counting as
// control.
bool IsControl(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

/// Characters that mean nothing to the shell in an unquoted word. Bytes of
/// 0x80 and above (UTF-8 letters) are literal too.
bool IsShellPlain(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("/._-+,:@%^=", c) != nullptr;
}

}  // namespace

const char* UserNameProblem(const char* name) {
  if (name == nullptr || name[0] == '\0') return "is empty";
  // Only these exact names are refused; since '/' is barred, any other name stays a single entry
  // inside the folder.
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return "is '.' or '..'";
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '/') return "contains '/'";
    if (IsControl(*p)) return "contains a control character";
    // ';' ends the credential of an entry, ':' separates the digest's parts.
    if (*p == ';') return "contains ';'";
    if (*p == ':') return "contains ':'";
  }
  // Length is checked after the loop, so an overlong name holding ';' reports the ';'.
  if (std::strlen(name) > kMaxUserNameLength) return "is longer than 255 characters";
  return nullptr;
}

const char* FindConfigUnfitChar(const char* value) {
  if (value == nullptr) return nullptr;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p == '"' || *p == '<' || *p == '>' || *p == '&' || IsControl(*p)) return p;
  }
  return nullptr;
}

const char* FindControlChar(const char* value) {
  if (value == nullptr) return nullptr;
  for (const char* p = value; *p != '\0'; ++p) {
    if (IsControl(*p)) return p;
  }
  return nullptr;
}

std::string DescribeChar(char c) {
  char text[40];
  if (IsControl(c)) {
    std::snprintf(text, sizeof text, "a control character (0x%02x)",
                  static_cast<unsigned>(static_cast<unsigned char>(c)));
  } else {
    std::snprintf(text, sizeof text, "'%c'", c);
  }
  return text;
}

std::string EscapeShellUnquoted(const char* value) {
  std::string out;
  for (const char* p = value; p != nullptr && *p != '\0'; ++p) {
    if (!IsShellPlain(*p)) out += '\\';
    out += *p;
  }
  return out;
}

std::string EscapeShellDoubleQuoted(const char* value) {
  std::string out;
  for (const char* p = value; p != nullptr && *p != '\0'; ++p) {
    // Inside double quotes only these four keep a meaning; every other character is already
    // literal.
    if (*p == '$' || *p == '`' || *p == '"' || *p == '\\') out += '\\';
    out += *p;
  }
  return out;
}

}  // namespace servinst
