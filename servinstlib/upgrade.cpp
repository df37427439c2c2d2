#include "servinstlib/upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/pathutil.h"
#include "generators/passwdtool.h"

namespace upgrade {

namespace {

/// What ends every password-file line after its credential.
constexpr const char kEntryTail[] = ";*;1\n";
/// The generated files besides the configuration file that the
/// administrator may take over by changing them.
constexpr const char* kOtherGenerated[] = {"vxproxy.cfg", "default.cfg", "Bin/slta.sh"};
/// The six port values of the configuration file.
constexpr const char* kPortKeys[] = {"RTSPPort", "LMAPort",     "HTTPPort",
                                     "MMSPort",  "MonitorPort", "AdminPort"};
/// Where the configuration file names the realms the digest entries use.
constexpr const char kEncoderRealmKey[] = "AuthenticationRealms/SecureEncoder/Realm";
constexpr const char kWMEncoderRealmKey[] = "AuthenticationRealms/SecureWMEncoder/Realm";
/// Largest file read back whole (configuration files and entries are far smaller).
constexpr off_t kMaxFoundBytes = 16 * 1024 * 1024;

/// The text of `line` after `prefix` up to `stop`, when `line` (blanks
/// before it aside) begins with `prefix` and holds `stop` after it.
bool Between(const std::string& line, const char* prefix, const char* stop, std::string* out,
             size_t* after) {
  const size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos || line.compare(start, std::strlen(prefix), prefix) != 0)
    return false;
  const size_t from = start + std::strlen(prefix);
  const size_t end = line.find(stop, from);
  if (end == std::string::npos) return false;
  *out = line.substr(from, end - from);
  if (after != nullptr) *after = end + std::strlen(stop);
  return true;
}

}  // namespace

bool ReadServerConfig(const std::string& path, std::map<std::string, std::string>* vars,
                      std::string* err) {
  FoundFile file;
  const size_t slash = path.rfind('/');
  if (!ReadFound(slash == std::string::npos ? "." : path.substr(0, slash),
                 slash == std::string::npos ? path : path.substr(slash + 1), &file)) {
    *err = "cannot read " + path + " (" + std::strerror(errno) + ")";
    return false;
  }
  vars->clear();
  std::vector<std::string> lists;
  size_t pos = 0;
  while (pos < file.bytes.size()) {
    size_t end = file.bytes.find('\n', pos);
    if (end == std::string::npos) end = file.bytes.size();
    const std::string line = file.bytes.substr(pos, end - pos);
    pos = end + 1;
    std::string name;
    size_t after = 0;
    if (Between(line, "<List Name=\"", "\">", &name, nullptr)) {
      lists.push_back(name);
    } else if (Between(line, "</List>", "", &name, nullptr)) {
      if (!lists.empty()) lists.pop_back();
    } else if (Between(line, "<Var ", "=\"", &name, &after)) {
      const size_t close = line.find("\"/>", after);
      if (close == std::string::npos) continue;  // a value over several lines
      std::string key;
      for (const std::string& list : lists) key += list + "/";
      key += name;
      vars->emplace(key, line.substr(after, close - after));
    }
  }
  return true;
}

std::string EntryLine(const char* user, const char* realm, const char* password) {
  if (realm != nullptr && realm[0] != '\0') {
    char digest[64];
    PasswordTool::MakePasswordEntry(user, realm, password, digest);
    return std::string(digest) + kEntryTail;
  }
  return std::string(password != nullptr ? password : "") + kEntryTail;
}

bool EntryCredential(const std::string& line, std::string* credential) {
  const size_t tail = sizeof kEntryTail - 1;
  if (line.size() <= tail || line.compare(line.size() - tail, tail, kEntryTail) != 0) return false;
  *credential = line.substr(0, line.size() - tail);
  // One line only: a line feed inside would be a second line.
  return credential->find('\n') == std::string::npos;
}

bool ReadFound(const std::string& root, const std::string& rel, FoundFile* out) {
  const std::string path = root + "/" + rel;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFoundBytes) {
    close(fd);
    errno = EINVAL;
    return false;
  }
  std::string bytes;
  if (!servinst::ReadAll(fd, &bytes)) {
    const int e = errno;
    close(fd);
    errno = e;
    return false;
  }
  close(fd);
  out->rel = rel;
  out->bytes = bytes;
  out->mode = st.st_mode & 07777;
  out->times[0] = st.st_atim;
  out->times[1] = st.st_mtim;
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  return true;
}

bool WriteFound(const std::string& root, const FoundFile& f, std::string* err) {
  const std::string path = root + "/" + f.rel;
  const int fd = servinst::CreateFresh(path.c_str(), f.mode & 0700);
  bool ok = fd >= 0 && fchmod(fd, f.mode) == 0 &&
            servinst::WriteAll(fd, f.bytes.data(), f.bytes.size()) && fsync(fd) == 0 &&
            futimens(fd, f.times) == 0;
  const int e = errno;
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok) {
    errno = e;
    *err = "cannot write " + path + " (" + std::strerror(errno) + ")";
    if (fd >= 0) unlink(path.c_str());
  }
  return ok;
}

void EarlierInstallation::Read(const ServerInstaller& inst) {
  dir_ = inst.DefInstallPath.get() != nullptr ? inst.DefInstallPath.get() : "";
  std::string err;
  hasManifest_ = manifest::Read(dir_, &manifest_, &err);
  configName_ =
      inst.ServerConfigFileName.IsNonEmpty() ? inst.ServerConfigFileName.get() : "vxserver.cfg";
  if (!ReadServerConfig(dir_ + "/" + configName_, &config_, &err)) config_.clear();

  const struct {
    const char* db;
    bool admin;
    const char* realm;
  } kEntries[] = {{"adm_b_db", true, nullptr},
                  {"enc_r_db", false, "EncoderRealm"},
                  {"enc_w_db", false, "WMEncoderRealm"},
                  {"enc_b_db", false, nullptr},
                  {"cdi_b_db", true, nullptr}};
  entries_.clear();
  anyEntry_ = false;
  for (const auto& k : kEntries) {
    LoginEntry e;
    e.db = k.db;
    e.admin = k.admin;
    e.realm = k.realm;
    const char* user = k.admin ? inst.AdminUserID.get() : inst.EncoderUserID.get();
    e.rel = std::string(k.db) + "/users/" + (user != nullptr ? user : "");
    e.found = user != nullptr && ReadFound(dir_, e.rel, &e.earlier);
    anyEntry_ = anyEntry_ || e.found;
    entries_.push_back(e);
  }

  byHand_.clear();
  if (!hasManifest_) return;
  for (const std::string& rel : GeneratedConfigFiles(inst)) {
    const manifest::Entry* recorded = manifest_.Find(rel);
    FoundFile found;
    if (recorded == nullptr || !ReadFound(dir_, rel, &found)) continue;
    // A file kept once stays the administrator's; another is theirs once
    // its content differs from what the install wrote.
    if (recorded->kind == manifest::Kind::kKept ||
        manifest::DigestOfText(found.bytes) != recorded->sha256) {
      byHand_.push_back(found);
    }
  }
}

const char* EarlierInstallation::ConfigValue(const std::string& key) const {
  const auto it = config_.find(key);
  return it == config_.end() ? nullptr : it->second.c_str();
}

bool EarlierInstallation::UsesPort(int port) const {
  for (const char* key : kPortKeys) {
    const char* value = ConfigValue(key);
    if (value != nullptr && std::to_string(port) == value) return true;
  }
  return false;
}

Credentials EarlierInstallation::KeepCredentials(ServerInstaller* inst) {
  Credentials kept;
  for (bool admin : {true, false}) {
    InstText& password = admin ? inst->AdminPassword : inst->EncoderPassword;
    if (password.IsSet()) continue;  // given: every entry is written with it
    bool exists = false;
    bool allFound = true;
    std::string plain;
    bool havePlain = false;
    for (const LoginEntry& e : entries_) {
      if (e.admin != admin) continue;
      exists = exists || e.found;
      allFound = allFound && e.found;
      std::string credential;
      if (e.found && e.realm == nullptr && !havePlain &&
          EntryCredential(e.earlier.bytes, &credential)) {
        plain = credential;
        havePlain = true;
      }
    }
    if (!exists) continue;  // a new login: its password is made
    // The configuration file carries the administrator's password too; it
    // is that file's own value, whatever the databases say since.
    const char* fromConfig = admin ? ConfigValue("MonitorPassword") : nullptr;
    if (fromConfig != nullptr) {
      password = fromConfig;
    } else if (havePlain) {
      password = plain.c_str();
    } else if (allFound) {
      // Only digests: the password can't be read back, and no entry needs
      // it, since every entry is kept as it is.
      password.Adopt(PasswordTool::GenerateRandomPassword());
    }
    // Otherwise the missing entries get a new password, noted as made; the
    // entries found are kept all the same.
    (admin ? kept.adminKept : kept.encoderKept) = password.IsSet();
    for (LoginEntry& e : entries_) {
      if (e.admin != admin || !e.found) continue;
      e.keep = true;
      if (e.realm == nullptr || !havePlain) continue;
      // A digest made for a realm that has changed since is made anew for
      // the new one, when the known password is the one it was made from.
      const char* oldRealm = ConfigValue(
          std::string(e.realm) == "EncoderRealm" ? kEncoderRealmKey : kWMEncoderRealmKey);
      const char* newRealm = std::string(e.realm) == "EncoderRealm" ? inst->EncoderRealm.get()
                                                                    : inst->WMEncoderRealm.get();
      const char* user = inst->EncoderUserID.get();
      if (oldRealm != nullptr && newRealm != nullptr && std::strcmp(oldRealm, newRealm) != 0 &&
          EntryLine(user, oldRealm, plain.c_str()) == e.earlier.bytes) {
        e.keep = false;
      }
    }
  }
  return kept;
}

bool EarlierInstallation::IsChangedByHand(const std::string& rel) const {
  for (const FoundFile& f : byHand_) {
    if (f.rel == rel) return true;
  }
  return false;
}

std::vector<std::string> GeneratedConfigFiles(const ServerInstaller& inst) {
  std::vector<std::string> names;
  names.push_back(inst.ServerConfigFileName.IsNonEmpty() ? inst.ServerConfigFileName.get()
                                                         : "vxserver.cfg");
  for (const char* name : kOtherGenerated) {
    if (names[0] != name) names.push_back(name);
  }
  return names;
}

std::string NewVersionName(const std::string& rel) { return rel + ".new"; }

}  // namespace upgrade
