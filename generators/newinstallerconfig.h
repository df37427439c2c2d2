// The text of the server configuration file.
#ifndef SERVINST_GENERATORS_NEWINSTALLERCONFIG_H
#define SERVINST_GENERATORS_NEWINSTALLERCONFIG_H

/// Composes the server configuration file.
class NewInstallerConfig {
 public:
  /// The whole configuration text in a static buffer (not owned, overwritten
  /// by the next call). `installDir` may be null; every other text must be
  /// present. Returns null when a text is absent or the result would not fit.
  static const char* CreateConfigFile(const char* installDir, int rtspPort, int lmaPort,
                                      int httpPort, int mmsPort, int monitorPort, int adminPort,
                                      const char* monitorPassword, const char* loggingStyle,
                                      const char* adminRealm, const char* encoderRealm,
                                      const char* rbsEncoderRealm, const char* wmEncoderRealm,
                                      const char* liveEncoderPassword, const char* cdistRealm,
                                      const char* contentRealm, const char* hostName);
};

#endif  // SERVINST_GENERATORS_NEWINSTALLERCONFIG_H
