// Password rule, random passwords and password-file entries.
#ifndef SERVINST_GENERATORS_PASSWDTOOL_H
#define SERVINST_GENERATORS_PASSWDTOOL_H

/// Static operations on passwords and password-database files.
class PasswordTool {
 public:
  /// 1 when `password` is present and at least one character long, else 0.
  static int PasswordIsOK(const char* user, const char* password);
  /// One character of the 33-character alphabet (a-z without l, 2-9), each
  /// equally likely, drawn from the system's random source; -1 when the
  /// system gives no random bytes.
  static int GenerateRandomPasswordChar();
  /// A new six-character password in a 16-byte array; release with delete[].
  /// Null when the system gives no random bytes.
  static char* GenerateRandomPassword();
  /// Writes the 32 lower-case hex digits of MD5("user:realm:password") and a
  /// NUL into `out` (at least 33 bytes).
  static void MakePasswordEntry(const char* user, const char* realm, const char* password,
                                char* out);
  /// Replaces "<dbDir>/users/<user>" with one line "credential;*;1\n", the
  /// credential being the digest when `realm` is non-empty, else the password.
  /// The file is created with mode 0600. Returns 0 when written; -1 with errno
  /// set when the file can't be created, the path is longer than 1,023
  /// characters, or `user` is no valid user name (EINVAL, nothing removed).
  static int AddPasswordFileEntry(const char* dbDir, const char* user, const char* password,
                                  const char* realm);
};

#endif  // SERVINST_GENERATORS_PASSWDTOOL_H
