// Product identity texts, the version banner and the option help.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/package_info.h"
#include "base/server_version.h"
#include "servinstlib/servinstlib.h"

namespace {

TEST(ServerVersionTest, TextsAndNumbers) {
  EXPECT_STREQ(ServerVersion::ProductName(), "Vireo Server");
  EXPECT_STREQ(ServerVersion::FullProductName(), "Vireo Server 9.04");
  EXPECT_STREQ(ServerVersion::ReleaseName(), "9.04");
  EXPECT_STREQ(ServerVersion::BuildName(), "(Build 33918/3002)");
  EXPECT_STREQ(ServerVersion::VersionString(), "9.0.4.958");
  // MajorString and MinorString return these texts as they stand, while MajorVersion and
  // MinorVersion below give the numbers 9 and 0.
  EXPECT_STREQ(ServerVersion::MajorString(), "TARVER_MAJOR_VERSION");
  EXPECT_EQ(std::strlen(ServerVersion::MajorString()), 20u);
  EXPECT_STREQ(ServerVersion::MinorString(), "TARVER_MINOR_VERSION");
  EXPECT_EQ(ServerVersion::MajorVersion(), 9);
  EXPECT_EQ(ServerVersion::MinorVersion(), 0);
  EXPECT_STREQ(ServerVersion::Platform(), "linux-2.2-libc6-i586-server");
}

TEST(ServerVersionTest, CachedTextsAreBuiltOnce) {
  // Same pointer on a second call: the text is built on the first call and kept, not rebuilt.
  const char* first = ServerVersion::MajorMinorString();
  EXPECT_STREQ(first, "9.0");
  EXPECT_EQ(first, ServerVersion::MajorMinorString());

  const char* version = PackageInfo::VersionString();
  EXPECT_STREQ(version, "Vireo Server 9.04 (9.0.4.958)");
  EXPECT_EQ(version, PackageInfo::VersionString());
  EXPECT_STREQ(PackageInfo::Name(), "Vireo Server");

  const char* banner = ServerInstaller::VersionBanner();
  // The banner begins with a newline, so it prints below whatever came before it.
  EXPECT_STREQ(banner, "\nVireo Server 9.04 (9.0.4.958) Installer");
  EXPECT_EQ(banner, ServerInstaller::VersionBanner());
}

TEST(PackageInfoTest, HelpTextIsFreshEachCallAndExact) {
  // Each call returns a new array that the caller owns and frees with delete[]; the differing
  // pointers below prove that.
  char* a = PackageInfo::CommandLineHelpString();
  char* b = PackageInfo::CommandLineHelpString();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_STREQ(a, b);
  const std::string help = a;
  delete[] a;
  delete[] b;

  EXPECT_EQ(help.size(), 1215u);
  // The option list: seven lines, option column 12 wide, descriptions in column 41.
  const std::string list = help.substr(0, 498);
  size_t lines = 0;
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find('\n', start);
    // The 498th character must be a newline, or the last line has no end and this fails.
    ASSERT_NE(end, std::string::npos);
    std::string line = list.substr(start, end - start);
    EXPECT_NE(line[40], ' ') << line;
    EXPECT_EQ(line[39], ' ') << line;
    start = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 7u);
  EXPECT_EQ(
      help.rfind("-v          --version                   Print version number and exit\n", 0), 0u);
  EXPECT_NE(
      help.find("\n\nNote: An Installer config file consists of a list of Name=Value pairs,\n"),
      std::string::npos);
  const std::string tail =
      "with values of 0 indicating false and 1 indicating true:\n"
      "    BackupOldFiles={0/1}   SilentInstall={0/1}\n";
  // The help must end exactly with this tail, including its final newline.
  EXPECT_EQ(help.substr(help.size() - tail.size()), tail);
}

}  // namespace
