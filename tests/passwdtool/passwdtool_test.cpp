// Password rule, random passwords, digests and password files written on disk.
#include "generators/passwdtool.h"

#include <gtest/gtest.h>
#include <md5.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

const std::string kAlphabet = "abcdefghijkmnopqrstuvwxyz23456789";

/// A fresh folder with a "users" subfolder, removed at the end of the test.
class PasswordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/passwdtool_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ / "users");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }

  fs::path dir_;
};

TEST(PasswordRule, AcceptsAnyPresentNonEmptyPassword) {
  struct Case {
    const char* user;
    const char* password;
    int expected;
  } cases[] = {
      {"admin", nullptr, 0}, {"admin", "", 0},      {nullptr, "", 0}, {"admin", "x", 1},
      {nullptr, "x", 1},     {"admin", "admin", 1}, {"", " ", 1},     {"admin", "a;b:c", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PasswordTool::PasswordIsOK(c.user, c.password), c.expected)
        << "user=" << (c.user ? c.user : "(null)")
        << " password=" << (c.password ? c.password : "(null)");
  }
}

TEST(RandomPassword, CharactersCoverTheAlphabetEvenly) {
  srandom(20240901);
  std::map<int, int> counts;
  const int kDraws = 33 * 1000;
  for (int i = 0; i < kDraws; ++i) ++counts[PasswordTool::GenerateRandomPasswordChar()];

  ASSERT_EQ(counts.size(), kAlphabet.size());
  for (const auto& [c, n] : counts) {
    EXPECT_NE(kAlphabet.find(static_cast<char>(c)), std::string::npos) << "drew code " << c;
    // Expected 1,000 each; a skewed mapping would put some far outside this.
    EXPECT_GT(n, 800) << "character " << static_cast<char>(c);
    EXPECT_LT(n, 1200) << "character " << static_cast<char>(c);
  }
}

TEST(RandomPassword, SixCharactersFromTheAlphabet) {
  srandom(7);
  for (int i = 0; i < 500; ++i) {
    std::unique_ptr<char[]> password(PasswordTool::GenerateRandomPassword());
    ASSERT_NE(password, nullptr);
    std::string s = password.get();
    ASSERT_EQ(s.size(), 6u) << s;
    EXPECT_EQ(s.find_first_not_of(kAlphabet), std::string::npos) << s;
  }
}

TEST(Digest, MatchesKnownVectors) {
  // The MD5 dependency itself, against the vector of RFC 1321.
  char abc[MD5_DIGEST_STRING_LENGTH];
  MD5Data(reinterpret_cast<const uint8_t*>("abc"), 3, abc);
  EXPECT_STREQ(abc, "900150983cd24fb0d6963f7d28e17f72");

  // Entries computed independently of this code over "user:realm:password".
  struct Case {
    const char* user;
    const char* realm;
    const char* password;
    const char* digest;
  } cases[] = {
      {"alice", "Admin Realm", "s3cret", "499f5002d98b52f27a5c0288bf57d77d"},
      {"admin", "vireo.example.com", "pa;ss", "72de555b833cbf1afca7aa66d5adc7ad"},
      {"u", "r", "p", "44add22b6f3179b751eafd68ee370f7d"},
  };
  for (const Case& c : cases) {
    char out[33];
    memset(out, 'X', sizeof out);
    PasswordTool::MakePasswordEntry(c.user, c.realm, c.password, out);
    EXPECT_STREQ(out, c.digest) << c.user << ":" << c.realm << ":" << c.password;
  }
}

TEST(Digest, InputUpToItsBufferIsHashedWholeLongerIsRefused) {
  // "u:r:" plus the password: 4,095 characters fit, 4,096 do not.
  std::string fits(4095 - 4, 'p');
  std::string whole = "u:r:" + fits;
  char expected[MD5_DIGEST_STRING_LENGTH];
  MD5Data(reinterpret_cast<const uint8_t*>(whole.data()), whole.size(), expected);

  char out[64];
  PasswordTool::MakePasswordEntry("u", "r", fits.c_str(), out);
  EXPECT_STREQ(out, expected);

  std::string tooLong(4096 - 4, 'p');
  memset(out, 'X', sizeof out);
  PasswordTool::MakePasswordEntry("u", "r", tooLong.c_str(), out);
  EXPECT_STREQ(out, "");
}

TEST_F(PasswordFileTest, WritesPlainOrDigestLineReplacingTheOldFile) {
  struct Case {
    const char* realm;
    const char* password;
    const char* expected;
  } cases[] = {
      {nullptr, "s3cret", "s3cret;*;1\n"},
      {"", "s3cret", "s3cret;*;1\n"},
      {nullptr, "pa;ss", "pa;ss;*;1\n"},
      {"Admin Realm", "s3cret", "499f5002d98b52f27a5c0288bf57d77d;*;1\n"},
  };
  for (const Case& c : cases) {
    fs::path file = dir_ / "users" / "alice";
    Write(file, "an old and much longer line that must not survive in any part\n");
    EXPECT_EQ(PasswordTool::AddPasswordFileEntry(dir_.c_str(), "alice", c.password, c.realm), 0);
    EXPECT_EQ(Read(file), c.expected) << "realm=" << (c.realm ? c.realm : "(null)");
  }
}

TEST_F(PasswordFileTest, LinkAtTheNameIsReplacedAndItsTargetLeftAlone) {
  enum Kind { kSymlink, kDanglingSymlink, kHardLink };
  for (Kind kind : {kSymlink, kDanglingSymlink, kHardLink}) {
    fs::path file = dir_ / "users" / "alice";
    fs::path target = dir_ / "target";
    fs::remove(file);
    fs::remove(target);
    if (kind != kDanglingSymlink) Write(target, "target text\n");
    if (kind == kHardLink) {
      fs::create_hard_link(target, file);
    } else {
      fs::create_symlink(target, file);
    }

    ASSERT_EQ(PasswordTool::AddPasswordFileEntry(dir_.c_str(), "alice", "pw", nullptr), 0)
        << "kind " << kind;
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "kind " << kind;
    EXPECT_EQ(st.st_nlink, 1u) << "kind " << kind;
    EXPECT_EQ(Read(file), "pw;*;1\n");
    if (kind == kDanglingSymlink) {
      EXPECT_FALSE(fs::exists(target));
    } else {
      EXPECT_EQ(Read(target), "target text\n") << "kind " << kind;
    }
  }
}

TEST_F(PasswordFileTest, NewFileModeComesFromTheCreationMask) {
  for (mode_t mask : {022, 077}) {
    mode_t old = umask(mask);
    int rc = PasswordTool::AddPasswordFileEntry(dir_.c_str(), "alice", "pw", nullptr);
    umask(old);
    ASSERT_EQ(rc, 0);
    struct stat st;
    ASSERT_EQ(stat((dir_ / "users" / "alice").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "umask " << std::oct << mask;
  }
}

TEST_F(PasswordFileTest, UserIdWithSlashNeedsItsSubfolder) {
  EXPECT_EQ(PasswordTool::AddPasswordFileEntry(dir_.c_str(), "team/bob", "pw", "R"), -1);
  EXPECT_FALSE(fs::exists(dir_ / "users" / "team"));

  fs::create_directory(dir_ / "users" / "team");
  ASSERT_EQ(PasswordTool::AddPasswordFileEntry(dir_.c_str(), "team/bob", "pw", "R"), 0);
  // The same user ID, slash included, goes into the digest.
  char digest[33];
  PasswordTool::MakePasswordEntry("team/bob", "R", "pw", digest);
  EXPECT_EQ(Read(dir_ / "users" / "team" / "bob"), std::string(digest) + ";*;1\n");
}

TEST_F(PasswordFileTest, MissingDatabaseFolderFails) {
  fs::path db = dir_ / "nodb";
  EXPECT_EQ(PasswordTool::AddPasswordFileEntry(db.c_str(), "alice", "pw", nullptr), -1);
  EXPECT_FALSE(fs::exists(db));
}

TEST_F(PasswordFileTest, PathUpTo1023CharactersIsWrittenLongerIsRefused) {
  // A database folder deep enough that "<db>/users/<user>" with a 100-character
  // user ID is exactly 1,023 characters long.
  const size_t kUserLen = 100;
  std::string db = dir_.string();
  size_t want = 1023 - kUserLen - std::string("/users/").size();
  while (db.size() < want) {
    size_t room = want - db.size() - 1;  // after the slash
    db += "/" + std::string(room > 200 ? 200 : room, 'd');
  }
  ASSERT_EQ(db.size(), want);
  fs::create_directories(fs::path(db) / "users");

  std::string user(kUserLen, 'u');
  ASSERT_EQ((db + "/users/" + user).size(), 1023u);
  EXPECT_EQ(PasswordTool::AddPasswordFileEntry(db.c_str(), user.c_str(), "pw", nullptr), 0);
  EXPECT_EQ(Read(fs::path(db) / "users" / user), "pw;*;1\n");

  // One character more is refused before anything on disk is touched.
  std::string longer(kUserLen + 1, 'u');
  fs::path existing = fs::path(db) / "users" / longer;
  Write(existing, "old;*;1\n");
  EXPECT_EQ(PasswordTool::AddPasswordFileEntry(db.c_str(), longer.c_str(), "pw", nullptr), -1);
  EXPECT_EQ(Read(existing), "old;*;1\n");
}

TEST_F(PasswordFileTest, OverlongDigestInputIsRefusedAndOldFileKept) {
  fs::path file = dir_ / "users" / "alice";
  Write(file, "old;*;1\n");
  std::string password(5000, 'p');
  EXPECT_EQ(PasswordTool::AddPasswordFileEntry(dir_.c_str(), "alice", password.c_str(), "R"), -1);
  EXPECT_EQ(Read(file), "old;*;1\n");
  // Without a realm nothing is hashed, so the same password is written plainly.
  EXPECT_EQ(PasswordTool::AddPasswordFileEntry(dir_.c_str(), "alice", password.c_str(), ""), 0);
  EXPECT_EQ(Read(file), password + ";*;1\n");
}

}  // namespace
