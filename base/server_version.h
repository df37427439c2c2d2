// The product's identity.
#ifndef SERVINST_BASE_SERVER_VERSION_H
#define SERVINST_BASE_SERVER_VERSION_H

/// Names and version texts of the product. No text is owned by the caller.
class ServerVersion {
 public:
  static const char* ProductName();
  static const char* FullProductName();
  static const char* ReleaseName();
  static const char* BuildName();
  static const char* VersionString();
  static const char* MajorString();
  static const char* MinorString();
  /// "9.0", built on the first call and cached.
  static const char* MajorMinorString();
  static int MajorVersion();
  static int MinorVersion();
  static const char* Platform();
};

#endif  // SERVINST_BASE_SERVER_VERSION_H
