// Exclusive creation of new files: modes whatever the creation mask, and
// never through a link.
#include "base/pathutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testutil.h"

namespace {

int ModeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

/// Restores the creation mask when the test ends.
class MaskGuard {
 public:
  MaskGuard() : saved_(umask(022)) {}
  ~MaskGuard() { umask(saved_); }

 private:
  mode_t saved_;
};

TEST(CreateFreshFile, OwnerBitsAreExactAndOthersFollowTheMask) {
  testutil::TempDir tmp;
  MaskGuard guard;
  const struct {
    mode_t mode;
    mode_t mask;
    int expected;
  } cases[] = {
      // A secret is 0600 whatever the mask, also one that would lock the owner out.
      {0600, 000, 0600},
      {0600, 022, 0600},
      {0600, 077, 0600},
      {0600, 0277, 0600},
      {0600, 0777, 0600},
      // Group and others never get more than the mask lets through.
      {0666, 022, 0644},
      {0666, 077, 0600},
      {0666, 0266, 0600},
      {0700, 0777, 0700},
      {0755, 027, 0750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " under " + std::to_string(c.mask));
    const std::string path = tmp / "f";
    umask(c.mask);
    FILE* file = servinst::CreateFreshFile(path.c_str(), c.mode);
    umask(022);
    ASSERT_NE(file, nullptr);
    // The mode is in place before anything is written.
    EXPECT_EQ(ModeOf(path), c.expected);
    EXPECT_EQ(std::fputs("secret\n", file), 1);
    EXPECT_EQ(std::fclose(file), 0);
    EXPECT_EQ(ModeOf(path), c.expected);
    EXPECT_EQ(testutil::ReadFile(path), "secret\n");
  }
}

TEST(CreateFreshFile, ReplacesALinkWithoutWritingThroughIt) {
  testutil::TempDir tmp;
  const std::string target = tmp / "target";
  ASSERT_TRUE(testutil::WriteFile(target, "keep\n", 0644));
  const std::string path = tmp / "note";
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  FILE* file = servinst::CreateFreshFile(path.c_str(), 0600);
  ASSERT_NE(file, nullptr);
  std::fputs("secret\n", file);
  std::fclose(file);
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(testutil::ReadFile(path), "secret\n");
  EXPECT_EQ(testutil::ReadFile(target), "keep\n");
  EXPECT_EQ(ModeOf(target), 0644);
}

}  // namespace
