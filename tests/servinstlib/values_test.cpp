// User-name and setting-value checks of the installer object.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "servinstlib/servinstlib.h"

namespace {

/// The message of a check, or "" when it passed; releases the text.
std::string Message(char* owned) {
  // The text is freed with delete[] when this pointer goes out of scope, so every message handed
  // to Message must have been allocated with new[].
  std::unique_ptr<char[]> text(owned);
  // A null result turns into "", so a check that passed compares equal to an empty expected
  // message.
  return text != nullptr ? std::string(text.get()) : std::string();
}

TEST(ValidUserNameTest, RefusesNamesThatLeaveTheDatabaseOrBreakTheEntry) {
  const std::string longest(255, 'u');
  const struct {
    const char* name;
    // A null reason marks a name as valid, and the loop then also expects the out-parameter to be
    // written as null.
    const char* reason;  // null: valid
  } cases[] = {
      {"admin", nullptr},
      {"Jane Doe", nullptr},
      {"ops.enc-1_x", nullptr},
      {"...", nullptr},
      {".hidden", nullptr},
      {"caf\xc3\xa9", nullptr},
      {longest.c_str(), nullptr},
      {"", "is empty"},
      {".", "is '.' or '..'"},
      {"..", "is '.' or '..'"},
      {"../../../victim", "contains '/'"},
      {"ops/enc", "contains '/'"},
      {"/", "contains '/'"},
      {"a\nb", "contains a control character"},
      {"a\tb", "contains a control character"},
      {"a\x7f", "contains a control character"},
      {"a;b", "contains ';'"},
      {"a:b", "contains ':'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a non-null marker shows that ValidUserName writes the reason in both outcomes,
    // including clearing it on success.
    const char* reason = "untouched";
    // ValidUserName returns 1 for an accepted name and 0 for a refused one, whether or not a
    // reason pointer is given.
    EXPECT_EQ(ServerInstaller::ValidUserName(c.name, &reason), c.reason == nullptr ? 1 : 0);
    if (c.reason == nullptr) {
      EXPECT_EQ(reason, nullptr);
    } else {
      EXPECT_STREQ(reason, c.reason);
    }
    // The reason is optional.
    EXPECT_EQ(ServerInstaller::ValidUserName(c.name, nullptr), c.reason == nullptr ? 1 : 0);
  }
  const char* reason = nullptr;
  EXPECT_EQ(ServerInstaller::ValidUserName((longest + "u").c_str(), &reason), 0);
  EXPECT_STREQ(reason, "is longer than 255 characters");
  // A null name is refused with the same reason as an empty one.
  EXPECT_EQ(ServerInstaller::ValidUserName(nullptr, &reason), 0);
  EXPECT_STREQ(reason, "is empty");
}

TEST(CheckSettingValueTest, NamesTheSettingAndTheCharacter) {
  const struct {
    const char* setting;
    const char* value;
    // Each expected message starts with the setting's name. User-name settings get the character
    // check first, so "a\"b" reports the quote rather than a user-name reason.
    const char* message;  // "" when the value is fine
  } cases[] = {
      {"AdminRealm", "host.AdminRealm", ""},
      {"AdminRealm", "", ""},
      {"AdminRealm", nullptr, ""},
      {"DefInstallPath", "/opt/a b$(touch x)'q`id`\\", ""},
      {"AdminPassword", "p;w 'x' %s {}", ""},
      {"HostName", "h\xc3\xa9st", ""},
      {"AdminRealm", "R\"/><Var AdminPort=\"1",
       "AdminRealm holds '\"', which vxserver.cfg cannot carry"},
      {"ContentRealm", "a<b", "ContentRealm holds '<', which vxserver.cfg cannot carry"},
      {"HostName", "a>b", "HostName holds '>', which vxserver.cfg cannot carry"},
      {"LoggingStyle", "5&amp;", "LoggingStyle holds '&', which vxserver.cfg cannot carry"},
      {"DefInstallPath", "/opt/a\nb",
       "DefInstallPath holds a control character (0x0a), which vxserver.cfg cannot carry"},
      {"AdminPassword", "pw\r",
       "AdminPassword holds a control character (0x0d), which vxserver.cfg cannot carry"},
      {"EncoderRealm", "x\x1b[0m",
       "EncoderRealm holds a control character (0x1b), which vxserver.cfg cannot carry"},
      // The first offending character is named.
      {"CDistRealm", "a&b\"c", "CDistRealm holds '&', which vxserver.cfg cannot carry"},
      // User-name settings must also be valid user names.
      {"AdminUserID", "admin", ""},
      {"AdminUserID", "../../../victim", "AdminUserID is not a valid user name: it contains '/'"},
      {"EncoderUserID", "..", "EncoderUserID is not a valid user name: it is '.' or '..'"},
      {"EncoderUserID", "", "EncoderUserID is not a valid user name: it is empty"},
      {"EncoderUserID", nullptr, "EncoderUserID is not a valid user name: it is empty"},
      {"AdminUserID", "a\"b", "AdminUserID holds '\"', which vxserver.cfg cannot carry"},
  };
  for (const auto& c : cases) {
    // A null value is shown as "(null)" because building a std::string from a null pointer is
    // undefined.
    SCOPED_TRACE(std::string(c.setting) + " = " + (c.value != nullptr ? c.value : "(null)"));
    // Wrapping the call in Message frees each returned text, including the ones for values that
    // passed.
    EXPECT_EQ(Message(ServerInstaller::CheckSettingValue(c.setting, c.value)), c.message);
  }
}

/// An installer whose every checked setting holds an ordinary value.
class GeneratedValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Defaults come first so that the assignments below override them. The install path's space
    // shows that spaces are allowed.
    inst_.SetDefaults();
    inst_.DefInstallPath = "/opt/vireo server/9.04";
    inst_.AdminUserID = "admin";
    inst_.EncoderUserID = "encoder";
    // Filling the passwords here means the fixture starts with no setting that fails a check.
    inst_.GenerateRandomPasswords();
  }
  ServerInstaller inst_;
};

TEST_F(GeneratedValuesTest, OrdinaryValuesPass) {
  EXPECT_EQ(Message(inst_.CheckGeneratedValues()), "");
  // Absent passwords are generated later and are always fit.
  inst_.AdminPassword.Reset();
  EXPECT_EQ(Message(inst_.CheckGeneratedValues()), "");
}

TEST_F(GeneratedValuesTest, EachSettingIsChecked) {
  const struct {
    // A pointer to member lets one loop put a bad value into each setting in turn.
    InstText ServerInstaller::*setting;
    const char* name;
  } settings[] = {
      {&ServerInstaller::DefInstallPath, "DefInstallPath"},
      {&ServerInstaller::AdminUserID, "AdminUserID"},
      {&ServerInstaller::AdminPassword, "AdminPassword"},
      {&ServerInstaller::AdminRealm, "AdminRealm"},
      {&ServerInstaller::EncoderUserID, "EncoderUserID"},
      {&ServerInstaller::EncoderPassword, "EncoderPassword"},
      {&ServerInstaller::EncoderRealm, "EncoderRealm"},
      {&ServerInstaller::RBSEncoderRealm, "RBSEncoderRealm"},
      {&ServerInstaller::WMEncoderRealm, "WMEncoderRealm"},
      {&ServerInstaller::CDistRealm, "CDistRealm"},
      {&ServerInstaller::ContentRealm, "ContentRealm"},
      {&ServerInstaller::MonitorPassword, "MonitorPassword"},
      {&ServerInstaller::LoggingStyle, "LoggingStyle"},
      {&ServerInstaller::HostName, "HostName"},
  };
  for (const auto& s : settings) {
    SCOPED_TRACE(s.name);
    // The value is saved and restored so that only one setting is bad at a time. A second bad
    // setting would make the reported name depend on the order of the checks.
    InstText saved = inst_.*s.setting;
    inst_.*s.setting = "x<y";
    EXPECT_EQ(Message(inst_.CheckGeneratedValues()),
              std::string(s.name) + " holds '<', which vxserver.cfg cannot carry");
    inst_.*s.setting = saved;
    // After the restore the check must pass again, which shows the message came only from the
    // setting just changed.
    EXPECT_EQ(Message(inst_.CheckGeneratedValues()), "");
  }
}

TEST_F(GeneratedValuesTest, UserNamesMustBePresentAndValid) {
  // A '/' passes the character check but fails the user-name rule, so the message names that rule.
  inst_.EncoderUserID = "ops/enc";
  EXPECT_EQ(Message(inst_.CheckGeneratedValues()),
            "EncoderUserID is not a valid user name: it contains '/'");
  inst_.EncoderUserID = "encoder";
  // An absent user ID is reported as an empty name, unlike an absent password, which passes.
  inst_.AdminUserID.Reset();
  EXPECT_EQ(Message(inst_.CheckGeneratedValues()),
            "AdminUserID is not a valid user name: it is empty");
}

}  // namespace
