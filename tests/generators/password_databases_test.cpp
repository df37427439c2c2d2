// GenerateRandomPasswords and UpdatePasswordDatabases of the installer object.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "generators/installer_harness.h"

namespace {

// The five database directories that each run lays out; each one gets the subdirectories named in
// kSubdirs.
const char* const kDatabases[] = {"adm_b_db", "enc_r_db", "enc_b_db", "enc_w_db", "cdi_b_db"};
const char* const kSubdirs[] = {"users", "guids", "logs", "redirect"};

/// MD5 of `text` as md5sum computes it, in lower-case hex.
std::string Md5Hex(const std::string& text) {
  auto run = testutil::RunCommand("printf '%s' " + testutil::Quote(text) + " | md5sum");
  return run.out.substr(0, 32);
}

// A generated password is exactly six characters from lower-case letters without 'l' and the
// digits 2 to 9.
bool IsRandomPassword(const char* p) {
  return p != nullptr && std::strlen(p) == 6 &&
         std::strspn(p, "abcdefghijkmnopqrstuvwxyz23456789") == 6;
}

using PasswordsTest = harness::InstallerTest;

TEST_F(PasswordsTest, OnlyAbsentPasswordsGetRandomValues) {
  inst_.GenerateRandomPasswords();
  const char* admin = inst_.AdminPassword;
  const char* encoder = inst_.EncoderPassword;
  const char* monitor = inst_.MonitorPassword;
  EXPECT_TRUE(IsRandomPassword(admin)) << admin;
  EXPECT_TRUE(IsRandomPassword(encoder)) << encoder;
  EXPECT_TRUE(IsRandomPassword(monitor)) << monitor;
  EXPECT_STRNE(admin, encoder);
  EXPECT_STRNE(admin, monitor);
  EXPECT_STRNE(encoder, monitor);

  // A second call finds all three present and keeps them.
  inst_.GenerateRandomPasswords();
  // The same pointers show that present passwords are kept as they are, not generated again.
  EXPECT_EQ(inst_.AdminPassword.get(), admin);
  EXPECT_EQ(inst_.EncoderPassword.get(), encoder);
  EXPECT_EQ(inst_.MonitorPassword.get(), monitor);

  ServerInstaller given;
  given.AdminPassword = "typed";
  // An empty password counts as present and is kept; only the absent MonitorPassword gets a random
  // value.
  given.EncoderPassword = "";
  given.GenerateRandomPasswords();
  EXPECT_STREQ(given.AdminPassword, "typed");
  EXPECT_STREQ(given.EncoderPassword, "");
  EXPECT_TRUE(IsRandomPassword(given.MonitorPassword)) << given.MonitorPassword.get();
}

class DatabasesTest : public harness::InstallerTest {
 protected:
  void SetUp() override {
    InstallerTest::SetUp();
    for (const char* db : kDatabases) {
      ASSERT_EQ(mkdir(Path(db).c_str(), 0755), 0);
      ASSERT_TRUE(testutil::WriteFile(Path(db) + "/ppvbasic.txt", "control\n"));
    }
    inst_.AdminUserID = "admin";
    inst_.AdminPassword = "admin;pw";
    inst_.EncoderUserID = "enc";
    inst_.EncoderPassword = "enc pw";
    inst_.EncoderRealm = "h.EncoderRealm";
    inst_.WMEncoderRealm = "h.WMEncoderRealm";
  }

  // Builds a path inside the install directory from a relative one.
  std::string Path(const std::string& rel) { return installDir_ + "/" + rel; }

  /// Runs UpdatePasswordDatabases, expecting result 0 and no output.
  void Update() {
    // The value -2 is never a real result, so a call that never ran or never assigned it fails the
    // check.
    int result = -2;
    std::string out = StdoutOf([&] { result = inst_.UpdatePasswordDatabases(); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "");
  }
};

TEST_F(DatabasesTest, LaysOutTheDatabasesAndWritesTheFivePasswordFiles) {
  // With no mask, the created subdirectories show the exact mode 0755.
  umask(0);  // shows the mode the directories are made with
  Update();

  for (const char* db : kDatabases) {
    for (const char* sub : kSubdirs) {
      std::string dir = std::string(db) + "/" + sub;
      EXPECT_EQ(Mode(Path(dir), S_IFDIR), 0755) << dir;
    }
    EXPECT_EQ(testutil::ReadFile(Path(db) + "/ppvbasic.txt"), "control\n") << db;
  }
  // The enc_r_db and enc_w_db entries hold the MD5 of "user:realm:password" with their own realm,
  // while the other databases hold the plain password; every entry is "<secret>;*;1" and a
  // newline.
  const std::string encDigest = Md5Hex("enc:h.EncoderRealm:enc pw");
  const std::string wmDigest = Md5Hex("enc:h.WMEncoderRealm:enc pw");
  ASSERT_EQ(encDigest.size(), 32u);
  struct {
    const char* file;
    std::string line;
  } files[] = {
      {"adm_b_db/users/admin", "admin;pw;*;1\n"}, {"enc_r_db/users/enc", encDigest + ";*;1\n"},
      {"enc_b_db/users/enc", "enc pw;*;1\n"},     {"enc_w_db/users/enc", wmDigest + ";*;1\n"},
      {"cdi_b_db/users/admin", "admin;pw;*;1\n"},
  };
  // Listing every regular file proves that only the five entries were added next to the control
  // files.
  for (const auto& f : files) EXPECT_EQ(testutil::ReadFile(Path(f.file)), f.line) << f.file;
  // Nothing else appears: no content databases, nothing in the other subdirectories.
  EXPECT_EQ(testutil::RunCommand("find . -type f | LC_ALL=C sort", installDir_).out,
            "./adm_b_db/ppvbasic.txt\n./adm_b_db/users/admin\n"
            "./cdi_b_db/ppvbasic.txt\n./cdi_b_db/users/admin\n"
            "./enc_b_db/ppvbasic.txt\n./enc_b_db/users/enc\n"
            "./enc_r_db/ppvbasic.txt\n./enc_r_db/users/enc\n"
            "./enc_w_db/ppvbasic.txt\n./enc_w_db/users/enc\n");
}

// A second run overwrites the admin entry in both adm_b_db and cdi_b_db, writes the plain password
// to enc_r_db once its realm is empty, and leaves other users' files alone.
TEST_F(DatabasesTest, RunningAgainRewritesTheFilesAndKeepsOtherUsers) {
  Update();
  ASSERT_TRUE(testutil::WriteFile(Path("adm_b_db/users/other"), "other;*;1\n"));
  inst_.AdminPassword = "new";
  inst_.EncoderRealm = "";  // an empty realm gives the plain form
  Update();
  EXPECT_EQ(testutil::ReadFile(Path("adm_b_db/users/admin")), "new;*;1\n");
  EXPECT_EQ(testutil::ReadFile(Path("cdi_b_db/users/admin")), "new;*;1\n");
  EXPECT_EQ(testutil::ReadFile(Path("enc_r_db/users/enc")), "enc pw;*;1\n");
  EXPECT_EQ(testutil::ReadFile(Path("enc_w_db/users/enc")),
            Md5Hex("enc:h.WMEncoderRealm:enc pw") + ";*;1\n");
  EXPECT_EQ(testutil::ReadFile(Path("adm_b_db/users/other")), "other;*;1\n");
}

// Without enc_w_db, the run names the failed entry by its relative path with the system error
// text, returns nonzero, does not create the directory again, and still writes every other entry.
TEST_F(DatabasesTest, MissingDatabaseDirectoryFailsAfterTheOtherEntries) {
  ASSERT_EQ(testutil::RunCommand("rm -r enc_w_db", installDir_).status, 0);
  int result = 0;
  std::string out = StdoutOf([&] { result = inst_.UpdatePasswordDatabases(); });
  EXPECT_NE(result, 0);
  EXPECT_EQ(out, "Error writing password file enc_w_db/users/enc (No such file or directory)\n");
  EXPECT_FALSE(testutil::Exists(Path("enc_w_db")));
  // The entries before and after the failed one are all written.
  EXPECT_EQ(testutil::ReadFile(Path("enc_r_db/users/enc")),
            Md5Hex("enc:h.EncoderRealm:enc pw") + ";*;1\n");
  EXPECT_EQ(testutil::ReadFile(Path("enc_b_db/users/enc")), "enc pw;*;1\n");
  EXPECT_EQ(testutil::ReadFile(Path("cdi_b_db/users/admin")), "admin;pw;*;1\n");
}

// SilentInstall moves the failure messages from standard output to standard error, one line per
// failed entry, in the order the entries are written.
TEST_F(DatabasesTest, FailedEntriesAreToldOnStandardErrorWhenSilentAndByTheInnerWriter) {
  ASSERT_EQ(testutil::RunCommand("rm -r enc_w_db cdi_b_db", installDir_).status, 0);
  inst_.SilentInstall = 1;
  int result = 0;
  const auto out = OutputOf([&] { result = inst_.UpdatePasswordDatabases(); });
  EXPECT_NE(result, 0);
  EXPECT_EQ(out.first, "") << "a silent run prints nothing on standard output";
  EXPECT_EQ(out.second,
            "Error writing password file enc_w_db/users/enc (No such file or directory)\n"
            "Error writing password file cdi_b_db/users/admin (No such file or directory)\n");

  // The inner writer shows nothing and names every entry it could not write.
  std::string err;
  // WritePasswordDatabases prints nothing; it puts full paths into err, joined by "; ", and still
  // writes the entries that can be written.
  const auto quiet = OutputOf([&] { EXPECT_FALSE(inst_.WritePasswordDatabases(&err)); });
  EXPECT_EQ(quiet.first + quiet.second, "");
  EXPECT_EQ(err, "cannot write " + Path("enc_w_db/users/enc") +
                     " (No such file or directory); cannot write " + Path("cdi_b_db/users/admin") +
                     " (No such file or directory)");
  EXPECT_EQ(testutil::ReadFile(Path("enc_b_db/users/enc")), "enc pw;*;1\n");

  // A refused user name stops it before anything is made.
  inst_.EncoderUserID = "../x";
  EXPECT_FALSE(inst_.WritePasswordDatabases(&err));
  // rfind with position 0 tests whether err starts with the given text.
  EXPECT_EQ(err.rfind("EncoderUserID is not a valid user name: it ", 0), 0u) << err;

  // Everything in place: true, and the text is left alone.
  inst_.EncoderUserID = "enc";
  for (const char* db : {"enc_w_db", "cdi_b_db"}) ASSERT_EQ(mkdir(Path(db).c_str(), 0755), 0);
  // A preset value shows that a successful call leaves err as it is.
  err = "untouched";
  EXPECT_TRUE(inst_.WritePasswordDatabases(&err));
  EXPECT_EQ(err, "untouched");
  EXPECT_EQ(testutil::ReadFile(Path("cdi_b_db/users/admin")), "admin;pw;*;1\n");
}

// In each round the users subdirectory is made under the current mask, existing database
// directories keep 0755, and every entry is 0600 whatever the mask; the subdirectories are removed
// after each round so the next one creates them again.
TEST_F(DatabasesTest, EntriesAreOwnerOnlyAndDirectoriesKeepTheirModes) {
  for (mode_t mask : {000, 022}) {
    SCOPED_TRACE(mask);
    umask(mask);
    Update();
    for (const char* db : kDatabases) {
      EXPECT_EQ(Mode(Path(db) + "/users", S_IFDIR), 0755 & ~mask) << db;
      EXPECT_EQ(Mode(Path(db), S_IFDIR), 0755) << db;
    }
    for (const char* file : {"adm_b_db/users/admin", "enc_r_db/users/enc", "enc_w_db/users/enc",
                             "enc_b_db/users/enc", "cdi_b_db/users/admin"}) {
      EXPECT_EQ(Mode(Path(file), S_IFREG), 0600) << file;
    }
    ASSERT_EQ(testutil::RunCommand("rm -r */users */guids */logs */redirect", installDir_).status,
              0);
  }
}

// Names containing '/' or ';', the names "." and "..", empty names and absent names are all
// refused, with a message naming the field, before any subdirectory or file is made; the victim
// file outside the install directory stays unchanged.
TEST_F(DatabasesTest, InvalidUserNamesAreRefusedBeforeAnythingIsWritten) {
  // A file the traversal name would overwrite, next to the install directory.
  ASSERT_TRUE(testutil::WriteFile(tmp_ / "victim", "victim\n"));
  const struct {
    const char* admin;
    const char* encoder;
    const char* message;
  } cases[] = {
      {"../../victim", "enc",
       "Error writing the password databases: AdminUserID is not a valid user name: it contains "
       "'/'\n"},
      {"admin", "ops/enc",
       "Error writing the password databases: EncoderUserID is not a valid user name: it contains "
       "'/'\n"},
      {"..", "enc",
       "Error writing the password databases: AdminUserID is not a valid user name: it is '.' or "
       "'..'\n"},
      {"admin", "",
       "Error writing the password databases: EncoderUserID is not a valid user name: it is "
       "empty\n"},
      {nullptr, "enc",
       "Error writing the password databases: AdminUserID is not a valid user name: it is "
       "empty\n"},
      {"admin", "a;b",
       "Error writing the password databases: EncoderUserID is not a valid user name: it contains "
       "';'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    inst_.AdminUserID = c.admin;
    inst_.EncoderUserID = c.encoder;
    int result = 0;
    std::string out = StdoutOf([&] { result = inst_.UpdatePasswordDatabases(); });
    EXPECT_NE(result, 0);
    EXPECT_EQ(out, c.message);
    // Not even the database subdirectories were made.
    EXPECT_EQ(testutil::RunCommand("find . | LC_ALL=C sort", tmp_.path()).out,
              ".\n./inst\n./inst/adm_b_db\n./inst/adm_b_db/ppvbasic.txt\n"
              "./inst/cdi_b_db\n./inst/cdi_b_db/ppvbasic.txt\n"
              "./inst/enc_b_db\n./inst/enc_b_db/ppvbasic.txt\n"
              "./inst/enc_r_db\n./inst/enc_r_db/ppvbasic.txt\n"
              "./inst/enc_w_db\n./inst/enc_w_db/ppvbasic.txt\n./victim\n");
  }
  EXPECT_EQ(testutil::ReadFile(tmp_ / "victim"), "victim\n");
}

// The message appears once, on standard output, or on standard error when silent, and the result
// equals its length in characters; the inner writer explains the failure in err instead, and
// nothing is created anywhere under the temporary folder.
TEST_F(DatabasesTest, MissingInstallDirectoryIsReportedOnceEvenWhenSilent) {
  std::string missing = tmp_ / "missing";
  inst_.DefInstallPath = missing.c_str();
  std::string message = "Error accessing directory " + missing + " (No such file or directory)\n";
  for (int silent : {0, 1}) {
    SCOPED_TRACE(silent);
    inst_.SilentInstall = silent;
    int result = 0;
    // A silent run keeps standard output empty and tells it on standard error.
    const auto out = OutputOf([&] { result = inst_.UpdatePasswordDatabases(); });
    EXPECT_EQ(out.first, silent ? "" : message);
    EXPECT_EQ(out.second, silent ? message : "");
    EXPECT_EQ(result, static_cast<int>(message.size()));
    std::string err;
    EXPECT_FALSE(inst_.WritePasswordDatabases(&err));
    EXPECT_EQ(err,
              "cannot enter the install directory " + missing + " (No such file or directory)");
  }
  EXPECT_EQ(testutil::RunCommand("find . | LC_ALL=C sort", tmp_.path()).out,
            ".\n./inst\n./inst/adm_b_db\n./inst/adm_b_db/ppvbasic.txt\n"
            "./inst/cdi_b_db\n./inst/cdi_b_db/ppvbasic.txt\n"
            "./inst/enc_b_db\n./inst/enc_b_db/ppvbasic.txt\n"
            "./inst/enc_r_db\n./inst/enc_r_db/ppvbasic.txt\n"
            "./inst/enc_w_db\n./inst/enc_w_db/ppvbasic.txt\n");
}

}  // namespace
