// The wrapper-script text generator against the template fixture.
#include "generators/newinstalleriqsltascript.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "generators/template_fixture.h"

namespace {

// Name of the template that fixture::Load reads, with the placeholders InstallDir, ProductName and
// Notice.
const char kFixture[] = "slta_sh.fixture";
const size_t kFixedChars = 2590;
const size_t kLines = 118;

/// The notice line of a generated script, taken from its first usage line.
std::string Notice(const std::string& text) {
  auto lines = fixture::Lines(text);
  if (lines.size() < 75) return "<no line>";
  return fixture::Between(lines[74], "    echo 'SLTA ", "'");
}

// The notice is read back from the generated text and passed in, so the comparison covers the rest
// of the script exactly.
std::string Expected(const std::string& dir, const std::string& notice) {
  return fixture::Fill(
      fixture::Load(kFixture),
      {{"InstallDir", dir}, {"ProductName", fixture::kProductName}, {"Notice", notice}});
}

TEST(SltaTemplateFixture, HasTheTemplateFiguresOfLinesAndFixedCharacters) {
  std::string tmpl = fixture::Load(kFixture);
  ASSERT_FALSE(tmpl.empty());
  EXPECT_EQ(fixture::Lines(tmpl).size(), kLines);
  std::string fixed =
      fixture::Fill(tmpl, {{"InstallDir", ""}, {"ProductName", ""}, {"Notice", ""}});
  EXPECT_EQ(fixed.size(), kFixedChars);
  EXPECT_EQ(fixed.find_first_of("\t\r%"), std::string::npos);
}

// The notice is placed inside a single-quoted echo, so a single quote or a newline in it would
// break that shell line.
TEST(NewInstallerIQSltaScript, NoticeIsOneLineSafeInsideSingleQuotes) {
  const char* text = NewInstallerIQSltaScript::CreateScriptFile("/opt/vs");
  ASSERT_NE(text, nullptr);
  std::string notice = Notice(text);
  EXPECT_FALSE(notice.empty());
  EXPECT_EQ(notice.find_first_of("'\n"), std::string::npos) << notice;
}

TEST(NewInstallerIQSltaScript, WholeTextMatchesTheTemplate) {
  // The directory is inserted verbatim: "/opt/vs/" gives a doubled slash and "" gives
  // root-relative paths such as "/Plugins", unlike the configuration generator, which adds a
  // slash.
  struct Case {
    const char* dir;
    const char* line18;
    const char* line20;
    const char* line66;
  } cases[] = {
      {"/opt/vs", "SLTA_PLUGIN_PATH=/opt/vs/Plugins", "SLTA_SUPPORT_PATH=/opt/vs/Lib",
       "    \"/opt/vs/Bin/slta\"  $* "},
      {"/opt/vs/", "SLTA_PLUGIN_PATH=/opt/vs//Plugins", "SLTA_SUPPORT_PATH=/opt/vs//Lib",
       "    \"/opt/vs//Bin/slta\"  $* "},
      {"", "SLTA_PLUGIN_PATH=/Plugins", "SLTA_SUPPORT_PATH=/Lib", "    \"/Bin/slta\"  $* "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const char* got = NewInstallerIQSltaScript::CreateScriptFile(c.dir);
    ASSERT_NE(got, nullptr);
    std::string text = got;
    std::string notice = Notice(text);
    EXPECT_EQ(text, Expected(c.dir, notice));
    EXPECT_EQ(text.size(),
              kFixedChars + 3 * strlen(c.dir) + 2 * strlen(fixture::kProductName) + notice.size());
    auto lines = fixture::Lines(text);
    ASSERT_EQ(lines.size(), kLines);
    EXPECT_EQ(lines[0], "#!/bin/sh");
    EXPECT_EQ(lines[17], c.line18);
    EXPECT_EQ(lines[19], c.line20);
    EXPECT_EQ(lines[65], c.line66);
    // The script ends with an exit command and a final newline.
    EXPECT_EQ(text.substr(text.size() - 6), "\nexit\n");
  }
}

// As with the configuration generator, each call rewrites one shared buffer and returns the same
// pointer.
TEST(NewInstallerIQSltaScript, ReturnsTheSameBufferRewrittenByEachCall) {
  const char* one = NewInstallerIQSltaScript::CreateScriptFile("/first");
  ASSERT_NE(one, nullptr);
  const char* two = NewInstallerIQSltaScript::CreateScriptFile("/second");
  EXPECT_EQ(one, two);
  EXPECT_NE(std::string(one).find("SLTA_PLUGIN_PATH=/second/Plugins\n"), std::string::npos);
  EXPECT_EQ(std::string(one).find("/first"), std::string::npos);
}

TEST(NewInstallerIQSltaScript, AbsentOrTooLongDirectoryGivesNoText) {
  EXPECT_EQ(NewInstallerIQSltaScript::CreateScriptFile(nullptr), nullptr);
  std::string longDir = "/" + std::string(29999, 'd');
  EXPECT_EQ(NewInstallerIQSltaScript::CreateScriptFile(longDir.c_str()), nullptr);

  // The directory counts three times; the longest one that fits leaves the
  // text at most 63,999 characters and its terminator.
  const char* empty = NewInstallerIQSltaScript::CreateScriptFile("");
  ASSERT_NE(empty, nullptr);
  size_t longest = (63999 - strlen(empty)) / 3;
  std::string dir(longest, 'd');
  const char* fits = NewInstallerIQSltaScript::CreateScriptFile(dir.c_str());
  ASSERT_NE(fits, nullptr);
  EXPECT_EQ(fixture::Lines(fits)[17], "SLTA_PLUGIN_PATH=" + dir + "/Plugins");
  EXPECT_LE(strlen(fits), 63999u);
  EXPECT_GT(strlen(fits) + 3, 63999u);
  dir += 'd';
  EXPECT_EQ(NewInstallerIQSltaScript::CreateScriptFile(dir.c_str()), nullptr);
}

}  // namespace
