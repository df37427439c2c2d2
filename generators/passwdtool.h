// Password rule, random passwords and password-file entries.
#ifndef SERVINST_GENERATORS_PASSWDTOOL_H
#define SERVINST_GENERATORS_PASSWDTOOL_H

/// Static operations on passwords and password-database files.
class PasswordTool {
 public:
  /// 1 when `password` is present and at least one character long, else 0.
  static int PasswordIsOK(const char* user, const char* password);
  /// One character of the 33-character alphabet (a-z without l, 2-9).
  static int GenerateRandomPasswordChar();
  /// A new six-character password in a 16-byte array; release with delete[].
  static char* GenerateRandomPassword();
  /// Writes the 32 lower-case hex digits of MD5("user:realm:password") and a
  /// NUL into `out` (at least 33 bytes).
  static void MakePasswordEntry(const char* user, const char* realm, const char* password,
                                char* out);
  /// Replaces "<dbDir>/users/<user>" with one line "credential;*;1\n", the
  /// credential being the digest when `realm` is non-empty, else the password.
  /// Returns 0 when written, -1 when the file can't be created or the path
  /// is longer than 1,023 characters.
  static int AddPasswordFileEntry(const char* dbDir, const char* user, const char* password,
                                  const char* realm);
};

#endif  // SERVINST_GENERATORS_PASSWDTOOL_H
