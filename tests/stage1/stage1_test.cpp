// The first stage's own command line.
#include "stage1/stage1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

/// Runs ParseCmdLine on `args` (argv[0] first) and gives back the stage.
Stage1 Parse(std::vector<std::string> args) {
  // Static so the strings outlive this call; each call replaces them, so g_szProg is good only
  // until the next Parse.
  static std::vector<std::string> keep;  // g_szProg points into argv[0]
  keep = std::move(args);
  std::vector<char*> argv;
  for (std::string& a : keep) argv.push_back(a.data());
  // The trailing null matches the argv that main gets; the count passed leaves it out.
  argv.push_back(nullptr);
  Stage1 stage;
  stage.ParseCmdLine(static_cast<int>(keep.size()), argv.data());
  return stage;
}

// Both '/' and '\\' count as separators, in any mix; a trailing separator leaves an empty name.
TEST(Stage1Test, ProgramBaseName) {
  struct Case {
    const char* argv0;
    const char* base;
  } cases[] = {
      {"/opt/x/image.bin", "image.bin"},
      {"C:\\x\\image.bin", "image.bin"},
      {"image.bin", "image.bin"},
      {"/image.bin", "image.bin"},
      {"/opt/x/", ""},
      {"", ""},
      {"a\\b/c", "c"},
  };
  for (const Case& c : cases) {
    Parse({c.argv0});
    EXPECT_STREQ(g_szProg, c.base) << c.argv0;
  }
}

// Silent gives 3 and progress-only 2; repeats do not add up, a -s after -p still gives 3, and
// spellings that differ in case or dashes change nothing.
TEST(Stage1Test, SilentAndProgressFlags) {
  struct Case {
    std::vector<std::string> args;
    unsigned flags;
  } cases[] = {
      {{"img"}, 0},
      {{"img", "--silent"}, 3},
      {{"img", "-s"}, 3},
      {{"img", "/s"}, 3},
      {{"img", "-p"}, 2},
      {{"img", "--progress-only", "-p", "-p"}, 2},
      {{"img", "-p", "-s", "-s"}, 3},
      {{"img", "-S", "--Silent", "-P", "-progress-only", "-cfg", "x"}, 0},
      {{"-s"}, 3},  // element 0 is looked at too
  };
  for (const Case& c : cases) {
    // The last argument identifies the failing row in the message.
    EXPECT_EQ(Parse(c.args).flags, c.flags) << c.args.back();
  }
}

// With none of these words the look stays kInstall; matching is exact and case-sensitive.
TEST(Stage1Test, LookOptions) {
  struct Case {
    std::vector<std::string> args;
    Stage1::Look look;
  } cases[] = {
      {{"img"}, Stage1::kInstall},
      {{"img", "--check"}, Stage1::kCheck},
      {{"img", "-s", "--info"}, Stage1::kInfo},
      {{"img", "--list", "x"}, Stage1::kList},
      {{"img", "--info", "--check", "--list"}, Stage1::kInfo},  // the first one counts
      {{"img", "--CHECK", "-check", "--lists", "info"}, Stage1::kInstall},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.args).look, c.look) << c.args.back();
  }
}

TEST(Stage1Test, UnpackDirTakesTheNextWord) {
  struct Case {
    std::vector<std::string> args;
    const char* dir;  ///< null: none
    bool error;
    unsigned flags;
  } cases[] = {
      {{"img", "--unpack-dir", "/var/tmp"}, "/var/tmp", false, 0},
      // Its value is never an option, even when it is spelt like one.
      {{"img", "--unpack-dir", "/s", "-p"}, "/s", false, 2},
      {{"img", "--unpack-dir", "a", "--unpack-dir", "b"}, "b", false, 0},
      {{"img", "--unpack-dir"}, nullptr, true, 0},
      {{"img", "--unpack-dir", "-s"}, nullptr, true, 3},
      {{"img", "--unpack-dir", ""}, nullptr, true, 0},
      {{"--unpack-dir", "x"}, nullptr, false, 0},  // element 0 is the program's name
      {{"img", "--Unpack-dir", "x"}, nullptr, false, 0},
  };
  // A missing, empty or dash-led value sets optionError and leaves unpackDir null, yet a "-s"
  // given there is still read as silent; of two valid values the last one wins.
  for (const Case& c : cases) {
    Stage1 stage = Parse(c.args);
    // EXPECT_STREQ treats two null pointers as equal, so the rows with a null dir check that no
    // folder was set.
    EXPECT_STREQ(stage.unpackDir, c.dir) << c.args.back();
    EXPECT_EQ(stage.optionError != nullptr, c.error) << c.args.back();
    EXPECT_EQ(stage.flags, c.flags) << c.args.back();
  }
}

}  // namespace
