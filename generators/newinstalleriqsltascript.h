// The text of the Bin/slta.sh wrapper script.
#ifndef SERVINST_GENERATORS_NEWINSTALLERIQSLTASCRIPT_H
#define SERVINST_GENERATORS_NEWINSTALLERIQSLTASCRIPT_H

/// Composes the wrapper script of the live broadcast simulation utility.
class NewInstallerIQSltaScript {
 public:
  /// The script text for `installDir` in a static buffer (not owned,
  /// overwritten by the next call); null when `installDir` is null or the
  /// text would not fit.
  static const char* CreateScriptFile(const char* installDir);
};

#endif  // SERVINST_GENERATORS_NEWINSTALLERIQSLTASCRIPT_H
