// What an earlier installation in the install directory holds that a new
// run must keep: its manifest, the values of its server configuration file,
// its logins' password entries and the generated files changed by hand.
#ifndef SERVINST_SERVINSTLIB_UPGRADE_H
#define SERVINST_SERVINSTLIB_UPGRADE_H

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "servinstlib/manifest.h"
#include "servinstlib/servinstlib.h"

namespace upgrade {

/// The values of a server configuration file: each `Var`, keyed by the names
/// of the `List` groups around it and its own name, joined by "/" (so
/// "AdminPort", "AuthenticationRealms/SecureEncoder/Realm"); the first of
/// equal keys wins. False and `err` when the file can't be read.
bool ReadServerConfig(const std::string& path, std::map<std::string, std::string>* vars,
                      std::string* err);

/// The password-file line a database holds for `user`: the digest of user,
/// realm and password when `realm` is not empty, else the password itself,
/// followed by ";*;1" and a line feed.
std::string EntryLine(const char* user, const char* realm, const char* password);

/// The credential of a password-file line (the text before ";*;1"), or false
/// when `line` is not one.
bool EntryCredential(const std::string& line, std::string* credential);

/// A file as it was found: its bytes, mode and times.
struct FoundFile {
  std::string rel;
  std::string bytes;
  mode_t mode = 0;
  struct timespec times[2] = {};  ///< access and modification
  dev_t dev = 0;                  ///< where it was found, to tell it from a new file
  ino_t ino = 0;
};

/// Reads `root`/`rel` (a regular file, never through a final link); false when it is none.
bool ReadFound(const std::string& root, const std::string& rel, FoundFile* out);

/// Writes `f` back under `root` as a new file with its mode and times; false
/// and `err` when it can't.
bool WriteFound(const std::string& root, const FoundFile& f, std::string* err);

/// One login's entry in one password database.
struct LoginEntry {
  const char* db;      ///< the database folder
  bool admin;          ///< the administrator's login, else the encoders'
  const char* realm;   ///< the realm setting its digest is made with, or null for a plain entry
  std::string rel;     ///< "<db>/users/<user>"
  bool found = false;  ///< the earlier installation has it
  FoundFile earlier;   ///< its bytes when found
  bool keep = false;   ///< written back as found after the databases are rewritten
};

/// How a run treats the passwords it was not given.
struct Credentials {
  bool adminKept = false;    ///< the administrator's login existed and keeps its password
  bool encoderKept = false;  ///< the encoders' login existed and keeps its password
};

/// The earlier installation in an install directory, read once before the
/// run changes anything.
class EarlierInstallation {
 public:
  /// Reads what `inst`'s install directory holds for its settings (the
  /// configuration file name and both user names must be set). Missing or
  /// unreadable pieces count as absent: the run then treats them as a fresh
  /// install would.
  void Read(const ServerInstaller& inst);

  /// True when the directory holds a configuration file or a login entry.
  bool Present() const { return !config_.empty() || anyEntry_; }
  /// True when a manifest was read; `Manifest()` is then valid.
  bool HasManifest() const { return hasManifest_; }
  const manifest::Manifest& Manifest() const { return manifest_; }
  /// The earlier configuration file's value of `key` (see ReadServerConfig), or null.
  const char* ConfigValue(const std::string& key) const;
  /// True when the earlier configuration gives `port` to one of the six services.
  bool UsesPort(int port) const;

  /// Fills the passwords of `inst` that are absent from the logins that
  /// exist: the administrator's from the earlier configuration file (else
  /// its plain entries), the encoders' from their plain entry. Each entry of
  /// an existing login whose password was not given is marked to be kept as
  /// found, unless it is a digest whose realm changed and the known password
  /// reproduces it (then it is written anew for the new realm). A login whose
  /// entries are all found but whose password can't be read back gets a
  /// placeholder that no entry carries; one with entries missing and no
  /// readable password keeps the entries found and is left for a new
  /// password in the missing ones. Says which logins kept their password.
  Credentials KeepCredentials(ServerInstaller* inst);

  /// The entries of both logins, in the library's writing order.
  const std::vector<LoginEntry>& Entries() const { return entries_; }

  /// The generated files (the configuration file, vxproxy.cfg, default.cfg,
  /// Bin/slta.sh) that the manifest shows changed by hand, as found. Without
  /// a manifest none is known to be.
  const std::vector<FoundFile>& ChangedByHand() const { return byHand_; }
  /// True when `rel` is one of ChangedByHand().
  bool IsChangedByHand(const std::string& rel) const;

 private:
  std::string dir_;
  bool hasManifest_ = false;
  manifest::Manifest manifest_;
  std::string configName_;
  std::map<std::string, std::string> config_;
  bool anyEntry_ = false;
  std::vector<LoginEntry> entries_;
  std::vector<FoundFile> byHand_;
};

/// The generated files that become the administrator's once changed by hand,
/// the configuration file (named by the setting) first.
std::vector<std::string> GeneratedConfigFiles(const ServerInstaller& inst);

/// The name a new version of a file changed by hand is written under.
std::string NewVersionName(const std::string& rel);

}  // namespace upgrade

#endif  // SERVINST_SERVINSTLIB_UPGRADE_H
