// Checks of the settings that end up in the generated files.
#include <strings.h>

#include <cstring>
#include <string>

#include "generators/valuecheck.h"
#include "servinstlib/servinstlib.h"

namespace {

/// The settings that hold a user name of the password databases.
bool IsUserNameSetting(const char* setting) {
  // The match ignores case, so "adminuserid" also counts as a user-name setting.
  return strcasecmp(setting, "AdminUserID") == 0 || strcasecmp(setting, "EncoderUserID") == 0;
}

// A heap copy made with new[], so whoever receives it must release it with delete[].
char* NewText(const std::string& text) {
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

// Gives 1 when UserNameProblem finds nothing; `reason` may be null, otherwise it receives the
// problem text or null.
int ServerInstaller::ValidUserName(const char* name, const char** reason) {
  const char* problem = servinst::UserNameProblem(name);
  if (reason != nullptr) *reason = problem;
  return problem == nullptr ? 1 : 0;
}

char* ServerInstaller::CheckSettingValue(const char* setting, const char* value) {
  // A null setting becomes "" so that the message below can still be built.
  if (setting == nullptr) setting = "";
  if (IsUserNameSetting(setting)) {
    const char* reason = nullptr;
    if (!ValidUserName(value, &reason)) {
      // `reason` is not null here, because ValidUserName returns 0 only when a problem was found;
      // the text continues the sentence after "it".
      return NewText(std::string(setting) + " is not a valid user name: it " + reason);
    }
  }
  // Only the character that `bad` points at is named, even if the value holds more unfit
  // characters.
  const char* bad = servinst::FindConfigUnfitChar(value);
  if (bad == nullptr) return nullptr;
  return NewText(std::string(setting) + " holds " + servinst::DescribeChar(*bad) +
                 ", which vxserver.cfg cannot carry");
}

// Checks run in table order and stop at the first problem, whose new[] message goes to the caller;
// null means every value passed.
char* ServerInstaller::CheckGeneratedValues() {
  const struct {
    const char* name;
    // A reference to the member, so each check sees the value as it stands now.
    const InstText& value;
  } settings[] = {
      {"DefInstallPath", DefInstallPath}, {"AdminUserID", AdminUserID},
      {"AdminPassword", AdminPassword},   {"AdminRealm", AdminRealm},
      {"EncoderUserID", EncoderUserID},   {"EncoderPassword", EncoderPassword},
      {"EncoderRealm", EncoderRealm},     {"RBSEncoderRealm", RBSEncoderRealm},
      {"WMEncoderRealm", WMEncoderRealm}, {"CDistRealm", CDistRealm},
      {"ContentRealm", ContentRealm},     {"MonitorPassword", MonitorPassword},
      {"LoggingStyle", LoggingStyle},     {"HostName", HostName},
  };
  for (const auto& s : settings) {
    char* problem = CheckSettingValue(s.name, s.value.get());
    if (problem != nullptr) return problem;
  }
  return nullptr;
}
