// The text of the Bin/slta.sh wrapper script.
#ifndef SERVINST_GENERATORS_NEWINSTALLERIQSLTASCRIPT_H
#define SERVINST_GENERATORS_NEWINSTALLERIQSLTASCRIPT_H

/// Composes the wrapper script of the live broadcast simulation utility.
class NewInstallerIQSltaScript {
 public:
  /// The script text for `installDir` in a static buffer (not owned,
  /// overwritten by the next call). The directory is escaped so that the
  /// shell reads it back exactly; a plain one stands as it is. Null when
  /// `installDir` is null, holds a control character, or the text would not fit.
  static const char* CreateScriptFile(const char* installDir);
};

#endif  // SERVINST_GENERATORS_NEWINSTALLERIQSLTASCRIPT_H
