// The install manifest: written whole and owner-only, read back exactly,
// compared with a directory; and what an earlier installation's files say.
#include "servinstlib/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "servinstlib/upgrade.h"
#include "testutil.h"

namespace {

using namespace testutil;

/// A small installed tree: two files, a link and a folder.
class ManifestTest : public ::testing::Test {
 protected:
  // The tree has a one-byte executable, a file whose name holds a backslash and a newline, a
  // relative link, and an empty Logs folder that is not in the manifest.
  void SetUp() override {
    root_ = tmp_.path();
    // Inside the shell's single quotes, the backslash stays literal and the newline is real, so
    // the created name matches the C++ text "odd\\name\nwith line".
    ASSERT_EQ(RunCommand("mkdir -p Bin Logs && printf 'a' > Bin/tool && chmod 755 Bin/tool && "
                         "printf 'cfg\\n' > 'odd\\name\nwith line' && ln -s Bin/tool tool-link",
                         root_)
                  .status,
              0);
    for (const char* rel : {"Bin/tool", "odd\\name\nwith line", "tool-link"}) {
      std::string err;
      ASSERT_TRUE(m_.Add(root_, rel, false, &err)) << err;
    }
    m_.product = "Vireo Server";
    m_.version = "9.0.4.958";
    // The date is set once here, so the read-back date can be compared exactly.
    m_.date = manifest::Now();
  }

  TempDir tmp_;
  std::string root_;
  manifest::Manifest m_;
};

TEST_F(ManifestTest, WrittenOwnerOnlyAndReadBackExactly) {
  std::string err;
  ASSERT_TRUE(manifest::Write(root_, m_, &err)) << err;
  struct stat st {};
  ASSERT_EQ(lstat((root_ + "/" + manifest::kFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(lstat((root_ + "/" + manifest::kFolder).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Nothing but the manifest is left in its folder.
  EXPECT_EQ(RunCommand("ls -A " + Quote(manifest::kFolder), root_).out, "manifest\n");

  // A separate object is filled from disk, so every field below has really made the round trip.
  manifest::Manifest back;
  ASSERT_TRUE(manifest::Read(root_, &back, &err)) << err;
  EXPECT_EQ(back.product, "Vireo Server");
  EXPECT_EQ(back.version, "9.0.4.958");
  EXPECT_EQ(back.date, m_.date);
  ASSERT_EQ(back.entries.size(), 3u);
  const manifest::Entry* tool = back.Find("Bin/tool");
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->mode, 0755u);
  EXPECT_EQ(tool->sha256, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
  ASSERT_NE(back.Find("odd\\name\nwith line"), nullptr);
  EXPECT_EQ(back.Find("tool-link")->kind, manifest::Kind::kLink);

  manifest::Difference diff;
  // A null filter skips no path; the tree is untouched, so no change, addition or removal may be
  // found.
  ASSERT_TRUE(manifest::Compare(root_, back, nullptr, &diff, &err)) << err;
  EXPECT_TRUE(diff.Empty());
}

TEST_F(ManifestTest, RefusesToWriteThroughALinkedFolder) {
  TempDir elsewhere;
  // A link already sits where the manifest folder belongs; Write must refuse rather than follow
  // it, and the link's target must stay empty.
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (root_ + "/" + manifest::kFolder).c_str()), 0);
  std::string err;
  EXPECT_FALSE(manifest::Write(root_, m_, &err));
  EXPECT_NE(err.find("is not a folder"), std::string::npos) << err;
  EXPECT_EQ(RunCommand("ls -A", elsewhere.path()).out, "");
}

TEST_F(ManifestTest, ComparisonNamesChangedAddedAndRemovedFiles) {
  // A mode change alone, with the same content, counts as changed, and so does a link pointing
  // somewhere new. The odd-named file is removed, Bin/new is added, and a log file goes into the
  // filtered folder.
  ASSERT_EQ(RunCommand("chmod 700 Bin/tool && rm tool-link && ln -s elsewhere tool-link && "
                       "rm 'odd\\name\nwith line' && echo new > Bin/new && echo log > Logs/run.log",
                       root_)
                .status,
            0);
  std::string err;
  manifest::Difference diff;
  // The filter skips "Logs", so Logs/run.log is not reported as added.
  ASSERT_TRUE(manifest::Compare(
      root_, m_, [](const std::string& rel) { return rel == "Logs"; }, &diff, &err))
      << err;
  EXPECT_EQ(diff.changed, (std::vector<std::string>{"Bin/tool", "tool-link"}));
  EXPECT_EQ(diff.added, (std::vector<std::string>{"Bin/new"}));
  EXPECT_EQ(diff.removed, (std::vector<std::string>{"odd\\name\nwith line"}));
  // Printed, each path stays one line and says what it holds.
  EXPECT_EQ(manifest::Printable(diff.removed[0]), "odd\\\\name\\nwith line");
  EXPECT_EQ(manifest::Printable(std::string("tab\there\x1b")), "tab\\x09here\\x1b");
}

TEST_F(ManifestTest, RefusesWhatIsNoWholeManifest) {
  std::string err;
  ASSERT_TRUE(manifest::Write(root_, m_, &err)) << err;
  const std::string path = root_ + "/" + manifest::kFile;
  const std::string whole = ReadFile(path);
  // Each text differs from a good manifest in one way: cut short, empty, a different format line,
  // a digest of the wrong length, or an extra line.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"cut mid-line", whole.substr(0, whole.size() - 5)},
      {"empty", ""},
      {"another format", "vireo-install-manifest 2\n" + whole.substr(whole.find('\n') + 1)},
      {"a short digest", "vireo-install-manifest 1\nfile 0644 abc Bin/tool\n"},
      {"an unknown line", whole + "extra line\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteFile(path, c.text, 0600));
    manifest::Manifest back;
    // Read must refuse every one of these texts.
    EXPECT_FALSE(manifest::Read(root_, &back, &err));
  }
  ASSERT_EQ(unlink(path.c_str()), 0);
  manifest::Manifest back;
  EXPECT_FALSE(manifest::Read(root_, &back, &err));
  // A missing manifest fails with errno ENOENT, so a caller can tell "none" from "broken".
  EXPECT_EQ(errno, ENOENT);
}

TEST(EarlierConfig, ValuesAreFoundByTheirGroups) {
  TempDir tmp;
  ServerInstaller inst;
  inst.SetDefaults();
  // The semicolon checks that a separator character survives writing and reading back.
  inst.AdminPassword = "s3cret;x";
  inst.EncoderRealm = "media1.EncoderRealm";
  inst.DefInstallPath = tmp.path().c_str();
  inst.SetInstPort(kHTTPPort, 18081);
  // The server configuration text is written to a file and read back, where keys inside groups are
  // named by their group path.
  const char* text = inst.FormatConfigFile();
  ASSERT_NE(text, nullptr);
  ASSERT_TRUE(WriteFile(tmp / "vxserver.cfg", text));
  std::map<std::string, std::string> vars;
  std::string err;
  ASSERT_TRUE(upgrade::ReadServerConfig(tmp / "vxserver.cfg", &vars, &err)) << err;
  // The admin password is found under the MonitorPassword key.
  EXPECT_EQ(vars["MonitorPassword"], "s3cret;x");
  EXPECT_EQ(vars["HTTPPort"], "18081");
  EXPECT_EQ(vars["AuthenticationRealms/SecureEncoder/Realm"], "media1.EncoderRealm");
  EXPECT_EQ(vars["AuthenticationRealms/SecureAdmin/Realm"], inst.AdminRealm.get());
  // A file that does not exist is refused.
  EXPECT_FALSE(upgrade::ReadServerConfig(tmp / "absent.cfg", &vars, &err));
}

TEST(EarlierConfig, EntryLinesGiveBackOnlyPlainCredentials) {
  std::string credential;
  // An entry made without a realm gives its password back unchanged, semicolon included.
  ASSERT_TRUE(upgrade::EntryCredential(upgrade::EntryLine("enc", nullptr, "pa;ss"), &credential));
  EXPECT_EQ(credential, "pa;ss");
  // A digest entry is the MD5 of user, realm and password: what it holds is
  // no password.
  EXPECT_EQ(upgrade::EntryLine("enc", "R", "pw"), "e17437b6924c4aa6cfa90eea29552cd2;*;1\n");
  // None of these is accepted: an empty text, a bare line, a line without its end, or two lines.
  for (const char* bad : {"", "pw\n", "pw;*;1", "a\nb;*;1\n"}) {
    EXPECT_FALSE(upgrade::EntryCredential(bad, &credential)) << bad;
  }
}

}  // namespace
