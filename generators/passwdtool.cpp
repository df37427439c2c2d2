#include "generators/passwdtool.h"

#include <fcntl.h>
#include <md5.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/pathutil.h"
#include "generators/valuecheck.h"

namespace {

/// Size of the buffer a password file's path is built in.
constexpr size_t kPathBufSize = 1024;
/// Size of the buffer the digest input "user:realm:password" is built in.
constexpr size_t kDigestInputBufSize = 4096;
/// Size of the buffer the digest text is produced in (33 bytes are used).
constexpr size_t kDigestTextBufSize = 64;

/// The 33 characters of a random password: 0, 1 and l are left out because
/// they are easily mistaken for O, I and 1 when read back.
constexpr char kPasswordAlphabet[] = "abcdefghijkmnopqrstuvwxyz23456789";
constexpr unsigned kAlphabetSize = sizeof kPasswordAlphabet - 1;
/// Bytes at or above this are drawn again: 231 = 7 * 33 keeps every character
/// equally likely.
constexpr unsigned kRejectFrom = 256 / kAlphabetSize * kAlphabetSize;

const char* OrEmpty(const char* s) { return s != nullptr ? s : ""; }

/// Reads `len` bytes from /dev/urandom, for kernels without getrandom.
bool ReadUrandom(unsigned char* buf, size_t len) {
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  size_t got = 0;
  while (got < len) {
    const ssize_t n = read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return got == len;
}

/// Fills `buf` from the system's random source: getrandom, or /dev/urandom
/// where the kernel lacks the call (or a filter forbids it). False when
/// neither gives the bytes.
bool SystemRandomBytes(unsigned char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = getrandom(buf + got, len - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return (errno == ENOSYS || errno == EPERM) && ReadUrandom(buf + got, len - got);
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int PasswordTool::PasswordIsOK(const char* /*user*/, const char* password) {
  return password != nullptr && password[0] != '\0' ? 1 : 0;
}

int PasswordTool::GenerateRandomPasswordChar() {
  for (;;) {
    unsigned char byte = 0;
    if (!SystemRandomBytes(&byte, 1)) return -1;
    if (byte < kRejectFrom) return kPasswordAlphabet[byte % kAlphabetSize];
  }
}

char* PasswordTool::GenerateRandomPassword() {
  char* password = new char[16]();
  for (int i = 0; i < 6; ++i) {
    const int c = GenerateRandomPasswordChar();
    if (c < 0) {
      delete[] password;
      return nullptr;
    }
    password[i] = static_cast<char>(c);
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
  if (dbDir == nullptr || user == nullptr || password == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The file is named after the user: a name that could leave the users
  // folder, or break the entry, is refused before anything is removed.
  if (servinst::UserNameProblem(user) != nullptr) {
    errno = EINVAL;
    return -1;
  }

  char path[kPathBufSize];
  int pathLen = snprintf(path, sizeof path, "%s/users/%s", dbDir, user);
  if (pathLen < 0 || static_cast<size_t>(pathLen) >= sizeof path) {
    errno = ENAMETOOLONG;
    return -1;
  }

  // Everything that can be refused is checked before the old file goes.
  char digest[kDigestTextBufSize];
  const char* credential = password;
  if (realm != nullptr && realm[0] != '\0') {
    MakePasswordEntry(user, realm, password, digest);
    if (digest[0] == '\0') {
      errno = ENAMETOOLONG;
      return -1;
    }
    credential = digest;
  }

  // The old file is removed and a new one created exclusively, so a link
  // left at this name is replaced and whatever it points to is never written.
  // The entry is a secret: only the owner may read it, from the start.
  int fd = servinst::CreateFresh(path, 0600);
  if (fd < 0) return -1;

  size_t credLen = strlen(credential);
  static const char kTail[] = ";*;1\n";
  bool written = servinst::WriteAll(fd, credential, credLen) &&
                 servinst::WriteAll(fd, kTail, sizeof kTail - 1);
  bool closed = close(fd) == 0;
  return written && closed ? 0 : -1;
}
