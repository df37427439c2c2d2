// Password rule, random passwords, digests and password files written on disk.
#include "generators/passwdtool.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <md5.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace fs = std::filesystem;

namespace {

using namespace testutil;

using namespace testutil;

// The 33 characters a password may hold: the lower-case letters without "l" and the digits 2 to 9.
// The evenness test below hard-codes 33 as this length, and the password tests reject any other
// character.
const std::string kAlphabet = "abcdefghijkmnopqrstuvwxyz23456789";

/// A fresh folder with a "users" subfolder, removed at the end of the test.
class PasswordFileTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp stops the test before its body runs, so no test works with an empty
  // folder path.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    // AddPasswordFileEntry writes under "<db>/users/<user>". The tests expect it to fail when the
    // database folder is missing, so the users folder is made here for it.
    fs::create_directory(dir_ / "users");
  }

  // Declared before dir_, so the temporary folder exists before dir_ copies its path.
  testutil::TempDir tmp_;
  fs::path dir_;
};

// The cases show that only the password counts. A null or empty password gives 0, and any other
// gives 1, even a lone blank, one equal to the user name, or one holding ';' and ':'. The user may
// be null or empty.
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
  std::map<int, int> counts;
  const int kPerChar = 20000;
  // 33 × 20,000 = 660,000 draws, so a uniform generator expects 20,000 of each character.
  const int kDraws = 33 * kPerChar;
  for (int i = 0; i < kDraws; ++i) ++counts[PasswordTool::GenerateRandomPasswordChar()];

  // The map's size is the number of distinct codes drawn. Together with the check below that each
  // code is in the alphabet, equal sizes mean every character turned up and nothing else did.
  ASSERT_EQ(counts.size(), kAlphabet.size());
  double chiSquare = 0;
  for (const auto& [c, n] : counts) {
    EXPECT_NE(kAlphabet.find(static_cast<char>(c)), std::string::npos) << "drew code " << c;
    // Pearson's statistic, summed per character. For example, a count of 20,200 adds 200² / 20,000
    // = 2 to the total.
    chiSquare += double(n - kPerChar) * double(n - kPerChar) / kPerChar;
  }
  // 32 degrees of freedom: about 32 for a uniform draw, above 100 once in
  // some 10^8 runs. Taking a byte modulo 33 without rejection gives 8/256
  // against 7/256 and a figure near 1,500.
  EXPECT_LT(chiSquare, 100.0);
}

TEST(RandomPassword, DoesNotDependOnTheProcessRandomGenerator) {
  // The same seed twice still gives different passwords...
  srandom(1);
  // srandom(1) before each draw makes random() repeat itself. Two equal passwords here would mean
  // the generator reads from it.
  std::unique_ptr<char[]> first(PasswordTool::GenerateRandomPassword());
  srandom(1);
  std::unique_ptr<char[]> second(PasswordTool::GenerateRandomPassword());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_STRNE(first.get(), second.get());

  // ...and drawing a password takes nothing from the sequence that ports use,
  // so a port drawn after it tells nothing about it.
  srandom(99);
  // This is the value random() gives next after seeding with 99. The same value after a password
  // draw shows that the draw used none of the sequence.
  const long expected = random();
  srandom(99);
  std::unique_ptr<char[]> third(PasswordTool::GenerateRandomPassword());
  EXPECT_EQ(random(), expected);
}

/// What a child that generates passwords behind a system-call filter got:
/// three passwords joined by blanks, or "(null)" for each refused one.
/// `blockUrandom` also refuses opening files, so /dev/urandom is out of reach.
std::string PasswordsWithoutGetrandom(bool blockUrandom) {
  // The filter is installed inside the lambda, and its exit status and standard output come back
  // in r. Status 3 means the filter could not be set up, and 4 means the output was cut short.
  const RunResult r = RunInChild([blockUrandom] {
    // The program loads the system-call number from seccomp_data. It answers getrandom with
    // ENOSYS, as a kernel without that call would. A jump of (0, 1) falls through to the return on
    // a match and skips it otherwise.
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    };
    // Both openat and, where the architecture has it, open fail with EACCES. No file can then be
    // opened, /dev/urandom included.
    if (blockUrandom) {
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 1));
      filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES));
#ifdef SYS_open
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 0, 1));
      filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES));
#endif
    }
    // The last instruction allows every call that no earlier comparison returned for.
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
    // The kernel lets an unprivileged process install a filter only after PR_SET_NO_NEW_PRIVS is
    // set, so the two calls must come in this order.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      return 3;
    }
    std::string out;
    for (int i = 0; i < 3; ++i) {
      char* password = PasswordTool::GenerateRandomPassword();
      // A refused password is written as "(null)", so the parent can tell each of the three
      // outcomes apart.
      out += std::string(i > 0 ? " " : "") + (password != nullptr ? password : "(null)");
      delete[] password;
    }
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 4;
  });
  // A failure message never equals an expected output, so the assertions fail and show the status.
  if (r.status != 0) return "child failed with status " + std::to_string(r.status);
  return r.out;
}

TEST(RandomPassword, KernelsWithoutGetrandomUseUrandom) {
  const std::string got = PasswordsWithoutGetrandom(false);
  // Three 6-character passwords and two blanks make 20 characters. The passwords start at offsets
  // 0, 7 and 14.
  ASSERT_EQ(got.size(), 20u) << got;
  const std::string a = got.substr(0, 6), b = got.substr(7, 6), c = got.substr(14, 6);
  for (const std::string& p : {a, b, c}) {
    EXPECT_EQ(p.find_first_not_of(kAlphabet), std::string::npos) << p;
  }
  EXPECT_TRUE(a != b && b != c && a != c) << got;
}

TEST(RandomPassword, NoRandomSourceGivesNoPassword) {
  // With getrandom and every open refused, each call yields null instead of a password.
  EXPECT_EQ(PasswordsWithoutGetrandom(true), "(null) (null) (null)");
}

TEST(RandomPassword, SixCharactersFromTheAlphabet) {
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
  // The buffer size comes from the MD5 library's own constant for a hex digest plus terminator.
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
    // Filling with 'X' first means that an unwritten or unterminated result cannot compare equal
    // to a 32-digit digest.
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
  // A refused input leaves an empty string in out, not the 'X' fill.
  EXPECT_STREQ(out, "");
}

// With no realm, null or empty, the password is stored as it stands, even with ';' in it. With a
// realm, the stored value is the same digest that the vectors above check. Each line ends in
// ";*;1\n".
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
    // The old line is longer than any new one, so a file overwritten in place without truncation
    // would keep its tail.
    WriteFile(file, "an old and much longer line that must not survive in any part\n");
    EXPECT_EQ(PasswordTool::AddPasswordFileEntry(dir_.c_str(), "alice", c.password, c.realm), 0);
    EXPECT_EQ(ReadFile(file), c.expected) << "realm=" << (c.realm ? c.realm : "(null)");
  }
}

TEST_F(PasswordFileTest, LinkAtTheNameIsReplacedAndItsTargetLeftAlone) {
  enum Kind { kSymlink, kDanglingSymlink, kHardLink };
  for (Kind kind : {kSymlink, kDanglingSymlink, kHardLink}) {
    fs::path file = dir_ / "users" / "alice";
    fs::path target = dir_ / "target";
    // Clear what the previous kind left, so each kind starts from the same state.
    fs::remove(file);
    fs::remove(target);
    if (kind != kDanglingSymlink) WriteFile(target, "target text\n");
    if (kind == kHardLink) {
      fs::create_hard_link(target, file);
    } else {
      fs::create_symlink(target, file);
    }

    ASSERT_EQ(PasswordTool::AddPasswordFileEntry(dir_.c_str(), "alice", "pw", nullptr), 0)
        << "kind " << kind;
    struct stat st;
    // lstat looks at the name itself. A symlink still in place would show up as a link here and
    // not as its target.
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "kind " << kind;
    // A link count of 1 shows that the hard link was replaced by a new file, not written through.
    EXPECT_EQ(st.st_nlink, 1u) << "kind " << kind;
    EXPECT_EQ(ReadFile(file), "pw;*;1\n");
    // A dangling link must not lead to its target being created.
    if (kind == kDanglingSymlink) {
      EXPECT_FALSE(fs::exists(target));
    } else {
      EXPECT_EQ(ReadFile(target), "target text\n") << "kind " << kind;
    }
  }
}

TEST_F(PasswordFileTest, EntryIsOwnerOnlyWhateverTheCreationMask) {
  // The masks range from none to 0277. 0277 would also clear the owner's write bit, yet the mode
  // must still come out as exactly 0600.
  for (mode_t mask : {000, 022, 077, 0277}) {
    mode_t old = umask(mask);
    int rc = PasswordTool::AddPasswordFileEntry(dir_.c_str(), "alice", "pw", nullptr);
    // The old mask is restored before the assertions, so a failing assertion cannot leave this
    // mask on later tests.
    umask(old);
    ASSERT_EQ(rc, 0);
    struct stat st;
    ASSERT_EQ(stat((dir_ / "users" / "alice").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << std::oct << mask;
    EXPECT_EQ(ReadFile(dir_ / "users" / "alice"), "pw;*;1\n");
  }
}

TEST_F(PasswordFileTest, UserNamesThatLeaveTheUsersFolderAreRefused) {
  // A file planted where each name would lead, and one in the users folder.
  fs::create_directories(dir_ / "users" / "team");
  // These are planted where "../victim" and "team/bob" would lead, so that any write through those
  // names would show.
  WriteFile(dir_ / "victim", "victim\n");
  WriteFile(dir_ / "users" / "team" / "bob", "bob\n");
  const char* const names[] = {
      "../victim", "team/bob", "..", ".", "", "/etc/passwd", "a\nb", "a;b", "a:b",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // errno is cleared first, so an EINVAL left over from an earlier call cannot satisfy the
    // check.
    errno = 0;
    // The refused names step out of the users folder, name a folder or nothing, or hold a newline.
    // They also cover ';', the separator of the written line, and ':', the separator of the digest
    // input.
    EXPECT_EQ(PasswordTool::AddPasswordFileEntry(dir_.c_str(), name, "pw", "R"), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(ReadFile(dir_ / "victim"), "victim\n");
  EXPECT_EQ(ReadFile(dir_ / "users" / "team" / "bob"), "bob\n");
  EXPECT_TRUE(fs::is_directory(dir_ / "users"));
  // A name may hold dots and blanks that keep it inside the folder.
  ASSERT_EQ(PasswordTool::AddPasswordFileEntry(dir_.c_str(), "..bob ops", "pw", "R"), 0);
  // With realm "R" the file holds the digest of "..bob ops:R:pw", computed here through the same
  // function.
  char digest[33];
  PasswordTool::MakePasswordEntry("..bob ops", "R", "pw", digest);
  EXPECT_EQ(ReadFile(dir_ / "users" / "..bob ops"), std::string(digest) + ";*;1\n");
}

TEST_F(PasswordFileTest, MissingDatabaseFolderFails) {
  fs::path db = dir_ / "nodb";
  // Failure returns -1 and does not create the missing folder.
  EXPECT_EQ(PasswordTool::AddPasswordFileEntry(db.c_str(), "alice", "pw", nullptr), -1);
  EXPECT_FALSE(fs::exists(db));
}

TEST_F(PasswordFileTest, PathUpTo1023CharactersIsWrittenLongerIsRefused) {
  // A database folder deep enough that "<db>/users/<user>" with a 100-character
  // user ID is exactly 1,023 characters long.
  const size_t kUserLen = 100;
  std::string db = dir_.string();
  // 1,023 − 100 − 7 = 916 characters for the database path.
  size_t want = 1023 - kUserLen - std::string("/users/").size();
  while (db.size() < want) {
    // Each step adds a slash and up to 200 'd's, so every component stays within the usual
    // 255-character name limit. The final room makes the path end exactly at 916.
    size_t room = want - db.size() - 1;  // after the slash
    db += "/" + std::string(room > 200 ? 200 : room, 'd');
  }
  ASSERT_EQ(db.size(), want);
  fs::create_directories(fs::path(db) / "users");

  std::string user(kUserLen, 'u');
  // 916 + "/users/" (7) + 100 = 1,023.
  ASSERT_EQ((db + "/users/" + user).size(), 1023u);
  EXPECT_EQ(PasswordTool::AddPasswordFileEntry(db.c_str(), user.c_str(), "pw", nullptr), 0);
  EXPECT_EQ(ReadFile(fs::path(db) / "users" / user), "pw;*;1\n");

  // One character more is refused before anything on disk is touched.
  std::string longer(kUserLen + 1, 'u');
  // A file already sits at the 1,024-character path. It must keep its old line, since the refusal
  // happens before the file is written.
  fs::path existing = fs::path(db) / "users" / longer;
  WriteFile(existing, "old;*;1\n");
  EXPECT_EQ(PasswordTool::AddPasswordFileEntry(db.c_str(), longer.c_str(), "pw", nullptr), -1);
  EXPECT_EQ(ReadFile(existing), "old;*;1\n");
}

TEST_F(PasswordFileTest, OverlongDigestInputIsRefusedAndOldFileKept) {
  fs::path file = dir_ / "users" / "alice";
  WriteFile(file, "old;*;1\n");
  std::string password(5000, 'p');
  // 5,000 password characters take the digest input far past 4,095, so the entry is refused and -1
  // returned.
  EXPECT_EQ(PasswordTool::AddPasswordFileEntry(dir_.c_str(), "alice", password.c_str(), "R"), -1);
  EXPECT_EQ(ReadFile(file), "old;*;1\n");
  // Without a realm nothing is hashed, so the same password is written plainly.
  EXPECT_EQ(PasswordTool::AddPasswordFileEntry(dir_.c_str(), "alice", password.c_str(), ""), 0);
  // With an empty realm nothing is hashed, so the length limit on the digest input does not apply.
  EXPECT_EQ(ReadFile(file), password + ";*;1\n");
}

}  // namespace
