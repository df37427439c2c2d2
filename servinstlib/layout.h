// The layout of a server installation and of the installer's own tree: every
// name that the library's steps and an installer built on it write, move or
// remove, kept here once.
#ifndef SERVINST_SERVINSTLIB_LAYOUT_H
#define SERVINST_SERVINSTLIB_LAYOUT_H

#include <cstddef>

#include "base/digest_list.h"

namespace servinst {
namespace layout {

/// The folder the image unpacks into, in the directory where it was started;
/// the second stage runs inside it.
constexpr const char kUnpackDir[] = "cvsetup";
/// The same folder as seen from the start directory (g_szTmpDir).
constexpr const char kUnpackDirPath[] = "./cvsetup";
/// The lock file beside the unpack folder that keeps a second image out of
/// it while the first one unpacks; the same name with ".lock" added.
constexpr const char kUnpackLockFile[] = "cvsetup.lock";

/// Which realm setting a database's entries are digested with.
enum class EntryRealm { kNone, kEncoderRealm, kWMEncoderRealm };

/// One password database: a folder directly under the install directory.
struct PasswordDatabase {
  const char* dir;   ///< folder name, e.g. "adm_b_db"
  bool admin;        ///< it holds the administrator's login; else the encoders'
  EntryRealm realm;  ///< the realm of a digest entry; kNone for a plain one
};

/// The five databases in the order their folders are made.
constexpr PasswordDatabase kPasswordDatabases[] = {
    {"adm_b_db", true, EntryRealm::kNone},  {"enc_r_db", false, EntryRealm::kEncoderRealm},
    {"enc_b_db", false, EntryRealm::kNone}, {"enc_w_db", false, EntryRealm::kWMEncoderRealm},
    {"cdi_b_db", true, EntryRealm::kNone},
};
/// The order in which the entries are written: indexes into kPasswordDatabases.
constexpr size_t kPasswordEntryOrder[] = {0, 1, 3, 2, 4};

/// The folders made inside each database; user entries go into "users".
constexpr const char* kDatabaseSubdirs[] = {"users", "guids", "logs", "redirect"};
/// The folder of a database that holds one file per user.
constexpr const char kDatabaseUsersDir[] = "users";

/// The server configuration file that the installer writes (its default name).
constexpr const char kServerConfigFile[] = "vxserver.cfg";
/// The proxy configuration file of an installation.
constexpr const char kProxyConfigFile[] = "vxproxy.cfg";
/// The second configuration file of an installation.
constexpr const char kDefaultConfigFile[] = "default.cfg";
/// The live-broadcast simulation wrapper, relative to the install directory.
constexpr const char kSltaScript[] = "Bin/slta.sh";

/// What an earlier installation keeps as "<name>.old" copies, in this order.
constexpr const char* kBackupNames[] = {
    "Bin", "Plugins", "Lib", kServerConfigFile, kProxyConfigFile, kDefaultConfigFile};
/// The suffix of a backup copy.
constexpr const char kBackupSuffix[] = ".old";

/// The unpacked tree's files that belong to the installer, not to the server:
/// the second stage in its program and script forms and the packer's list of
/// the distribution's digests. They are not copied.
constexpr const char* kInstallerOwnFiles[] = {"Bin/setup", "Bin/setup.sh", "Bin/setup.pl",
                                              "Bin/setup.py", kDistDigestsFile};
/// The installed copy of the second stage that the clean-up removes.
constexpr const char kInstalledSetup[] = "Bin/setup";

}  // namespace layout
}  // namespace servinst

#endif  // SERVINST_SERVINSTLIB_LAYOUT_H
