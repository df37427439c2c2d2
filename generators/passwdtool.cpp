#include "generators/passwdtool.h"

#include <md5.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "servinstlib/pathutil.h"

namespace {

/// Size of the buffer a password file's path is built in.
constexpr size_t kPathBufSize = 1024;
/// Size of the buffer the digest input "user:realm:password" is built in.
constexpr size_t kDigestInputBufSize = 4096;
/// Size of the buffer the digest text is produced in (33 bytes are used).
constexpr size_t kDigestTextBufSize = 64;

const char* OrEmpty(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

int PasswordTool::PasswordIsOK(const char* /*user*/, const char* password) {
  return password != nullptr && password[0] != '\0' ? 1 : 0;
}

int PasswordTool::GenerateRandomPasswordChar() {
  // Rejection keeps every accepted residue equally likely; 0, 1 and l are
  // left out because they are easily mistaken for O, I and 1 when read back.
  for (;;) {
    int c = static_cast<int>(random() % 127);
    bool lower = c >= 'a' && c <= 'z';
    bool digit = c >= '0' && c <= '9';
    if (!lower && !digit) continue;
    if (c == '0' || c == '1' || c == 'l') continue;
    return c;
  }
}

char* PasswordTool::GenerateRandomPassword() {
  char* password = new char[16]();
  for (int i = 0; i < 6; ++i) {
    password[i] = static_cast<char>(GenerateRandomPasswordChar());
  }
  password[6] = '\0';
  return password;
}

void PasswordTool::MakePasswordEntry(const char* user, const char* realm, const char* password,
                                     char* out) {
  char input[kDigestInputBufSize];
  int len =
      snprintf(input, sizeof input, "%s:%s:%s", OrEmpty(user), OrEmpty(realm), OrEmpty(password));
  if (len < 0 || static_cast<size_t>(len) >= sizeof input) {
    // A digest of a cut-short input would be a wrong credential; give none.
    out[0] = '\0';
    return;
  }
  char digest[kDigestTextBufSize];
  MD5Data(reinterpret_cast<const uint8_t*>(input), static_cast<size_t>(len), digest);
  memcpy(out, digest, MD5_DIGEST_STRING_LENGTH);
}

int PasswordTool::AddPasswordFileEntry(const char* dbDir, const char* user, const char* password,
                                       const char* realm) {
  if (dbDir == nullptr || user == nullptr || password == nullptr) return -1;

  char path[kPathBufSize];
  int pathLen = snprintf(path, sizeof path, "%s/users/%s", dbDir, user);
  if (pathLen < 0 || static_cast<size_t>(pathLen) >= sizeof path) return -1;

  // Everything that can be refused is checked before the old file goes.
  char digest[kDigestTextBufSize];
  const char* credential = password;
  if (realm != nullptr && realm[0] != '\0') {
    MakePasswordEntry(user, realm, password, digest);
    if (digest[0] == '\0') return -1;
    credential = digest;
  }

  // The old file is removed and a new one created exclusively, so a link
  // left at this name is replaced and whatever it points to is never written.
  int fd = servinst::CreateFresh(path, 0666);
  if (fd < 0) return -1;

  size_t credLen = strlen(credential);
  static const char kTail[] = ";*;1\n";
  bool written = servinst::WriteAll(fd, credential, credLen) &&
                 servinst::WriteAll(fd, kTail, sizeof kTail - 1);
  bool closed = close(fd) == 0;
  return written && closed ? 0 : -1;
}
