// Package-level texts derived from the product's identity.
#ifndef SERVINST_BASE_PACKAGE_INFO_H
#define SERVINST_BASE_PACKAGE_INFO_H

/// The package name, version string and command-line help text.
class PackageInfo {
 public:
  /// The product name; not owned by the caller.
  static const char* Name();
  /// "<product> <release> (<version>)", built on the first call and cached.
  static const char* VersionString();
  /// A new 2,048-byte buffer holding the option help; release with delete[].
  static char* CommandLineHelpString();
};

#endif  // SERVINST_BASE_PACKAGE_INFO_H
