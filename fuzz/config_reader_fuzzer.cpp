// Fuzzes the installer config reader: the input is the content of an
// installer config file, read once through ReadInstallerDefaults into a fresh
// installer and once through ReadInstallerConfigItems with a table of every
// kind of row and a console that echoes the matches. A file with a line
// longer than 1023 characters must be refused whole, changing nothing.
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "servinstlib/servinstlib.h"

namespace {

using fuzzutil::Check;

/// A stored text value: never empty, never holding a line end, never
/// beginning with what separates it from the name, never ending in white space.
void CheckValue(const char* key, const char* value) {
  const std::string detail = std::string(key) + " = [" + value + "]";
  const size_t n = std::strlen(value);
  Check(n > 0, "an empty config value replaced a text setting", detail);
  Check(std::strchr(value, '\n') == nullptr && std::strchr(value, '\r') == nullptr,
        "a config value holds a line end", detail);
  Check(value[0] != ' ' && value[0] != '\t' && value[0] != '=',
        "a config value begins with a separator", detail);
  Check(!std::isspace(static_cast<unsigned char>(value[n - 1])),
        "a config value ends in white space", detail);
  Check(n < 1024, "a config value is longer than a line piece", detail);
}

/// Whether the file holds a line over 1023 characters, not counting a
/// byte-order mark at the start of the file or the CR of a CR LF: worked out
/// apart from the reader.
bool HasOverLongLine(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    if (nl != std::string::npos && end > start && text[end - 1] == '\r') --end;
    if (end - start > 1023) return true;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return false;
}

/// A port value after the read: as it was, -1, or a port 1..65535.
void CheckPort(const char* key, int before, int after) {
  if (after == before) return;
  Check(after == -1 || (after >= 1 && after <= 65535), "a port key stored no port and not -1",
        std::string(key) + " = " + std::to_string(after));
}

/// A text setting after the read: as it was, or a value as CheckValue wants it.
void CheckText(const char* key, const InstText& before, const InstText& after) {
  Check(after.IsSet(), "a text setting became absent", key);
  if (std::strcmp(before.get(), after.get()) != 0) CheckValue(key, after.get());
}

/// The number of lines in the file, a last one without its line end counted.
size_t LineCount(const uint8_t* data, size_t size) {
  size_t lines = 0;
  for (size_t i = 0; i < size; ++i) lines += data[i] == '\n' ? 1 : 0;
  return lines + (size > 0 && data[size - 1] != '\n' ? 1 : 0);
}

/// Each key problem names the file and a line of it, in order, and says what
/// is wrong. (They are also shown on standard error, which is left to the
/// fuzzer's log so that a sanitizer's report is never lost.)
void CheckProblems(const std::vector<std::string>& problems, const std::string& path,
                   size_t lines) {
  size_t previous = 0;
  for (const std::string& p : problems) {
    const std::string head = path + " line ";
    Check(p.rfind(head, 0) == 0, "a key problem does not name the file", p);
    const size_t line = std::strtoul(p.c_str() + head.size(), nullptr, 10);
    Check(line >= 1 && line <= lines, "a key problem names a line the file lacks", p);
    Check(line > previous, "key problems out of line order", p);
    previous = line;
    Check(p.find(": unknown setting ") != std::string::npos ||
              p.find(" given again (first on line ") != std::string::npos,
          "a key problem says nothing known", p);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzutil::ScratchDir() + "/installer.cfg";
  fuzzutil::WriteFile(path, data, size);

  const bool overLong = HasOverLongLine(data, size);

  // Through the installer's own key table, over settings that all hold a text.
  {
    fuzzutil::FuzzInstaller inst;
    const char* const kSeedText = "seed";
    // The text settings with their keys; those without a key come last.
    const struct {
      const char* key;
      InstText* text;
    } settings[] = {
        {"DefInstallPath", &inst.DefInstallPath},
        {"AdminUserID", &inst.AdminUserID},
        {"AdminPassword", &inst.AdminPassword},
        {"AdminRealm", &inst.AdminRealm},
        {"EncoderUserID", &inst.EncoderUserID},
        {"EncoderPassword", &inst.EncoderPassword},
        {"EncoderRealm", &inst.EncoderRealm},
        {"RBSEncoderRealm", &inst.RBSEncoderRealm},
        {"WMEncoderRealm", &inst.WMEncoderRealm},
        {"ContentRealm", &inst.ContentRealm},
        {"MonitorPassword", &inst.MonitorPassword},
        {"LoggingStyle", &inst.LoggingStyle},
        {nullptr, &inst.CDistRealm},
        {nullptr, &inst.HostName},
        {nullptr, &inst.ServerConfigFileName},
        {nullptr, &inst.DefaultConfigFileName},
        {nullptr, &inst.InstallerConfigPath},
        {nullptr, &inst.ServerConfigText},
    };
    for (const auto& s : settings) s.text->Set(kSeedText);
    int selected[kPortCount];
    for (int i = 0; i < kPortCount; ++i) {
      inst.PortTable[i].selected = i % 2;
      selected[i] = i % 2;
    }

    errno = 0;
    const int rc = inst.ReadInstallerDefaults(path.c_str());
    if (overLong) {
      Check(rc == -1 && errno == EMSGSIZE, "a file with an over-long line was not refused");
      Check(inst.quiet->messages == 1 &&
                inst.quiet->last.find("is longer than 1023 characters") != std::string::npos,
            "an over-long line was refused without its reason", inst.quiet->last);
      for (const auto& s : settings) {
        Check(std::strcmp(s.text->get(), kSeedText) == 0, "a refused file changed a setting",
              s.key != nullptr ? s.key : "");
      }
      for (int i = 0; i < kPortCount; ++i) {
        Check(inst.PortTable[i].port == 0, "a refused file changed a port");
      }
      Check(inst.SilentInstall == 0 && inst.BackupOldFilesFlag == 1,
            "a refused file changed a flag");
    } else {
      Check(rc == 0, "a readable config file was refused");
      const InstText seed(kSeedText);
      for (const auto& s : settings) {
        if (s.key != nullptr) {
          CheckText(s.key, seed, *s.text);
        } else {
          Check(std::strcmp(s.text->get(), kSeedText) == 0, "a setting without a key changed");
        }
      }
      for (int i = 0; i < kPortCount; ++i) {
        Check(inst.PortTable[i].selected == selected[i], "a port key changed a selected field");
        CheckPort(g_pPortNames[i], 0, inst.PortTable[i].port);
      }
      Check(inst.quiet->messages == 0, "ReadInstallerDefaults echoed a line");
      CheckProblems(inst.ConfigProblems, path, LineCount(data, size));
    }
    Check(inst.commands == 0, "reading a config file ran a shell command");
  }

  // Through the generic reader: duplicate keys, a row without a target, a row
  // of an unknown kind, and the echo of every match.
  {
    fuzzutil::FuzzInstaller inst;
    // Starting values hold a line feed, which no value read from a line can,
    // so "unchanged" can't be mistaken for "set to the same text".
    InstText first("\nfirst"), second("\nsecond"), odd("\nodd");
    int flag = -7, port = -7;
    InstCfgItem items[] = {
        {"Name", &first, 0},   {"Flag", &flag, 1},    {"Port", &port, 2}, {"name", &second, 0},
        {"Ghost", nullptr, 0}, {"Ghost", nullptr, 2}, {"Odd", &odd, 9},   {nullptr, nullptr, 0},
    };
    fuzzutil::QuietConsole echo(nullptr);
    const int rc = inst.ReadInstallerConfigItems(path.c_str(), items, &echo);
    if (overLong) {
      // The reason goes to the console the reader was given.
      Check(rc == -1 && echo.messages == 1, "an over-long line was not refused with its reason");
      Check(std::strcmp(first.get(), "\nfirst") == 0 &&
                std::strcmp(second.get(), "\nsecond") == 0 && flag == -7 && port == -7,
            "a refused file stored a value");
      Check(inst.ReadInstallerConfigItems(path.c_str(), nullptr, nullptr) == -1,
            "an over-long line was not refused without a table");
      return 0;
    }
    Check(rc == 0, "a readable config file was refused");
    CheckPort("Port", -7, port);
    Check(std::strcmp(odd.get(), "\nodd") == 0, "a row of an unknown kind stored a value");
    // Both rows of the same key take every value, so they end up alike.
    const bool firstChanged = std::strcmp(first.get(), "\nfirst") != 0;
    const bool secondChanged = std::strcmp(second.get(), "\nsecond") != 0;
    Check(firstChanged == secondChanged, "two rows of one key were applied differently");
    if (firstChanged) {
      Check(std::strcmp(first.get(), second.get()) == 0,
            "two rows of one key hold different values");
      CheckValue("Name", first.get());
    }
    if (echo.messages > 0) {
      Check(echo.last.rfind("      :Config: ", 0) == 0, "an echo line lacks its prefix", echo.last);
    }
    Check(inst.ReadInstallerConfigItems(path.c_str(), nullptr, nullptr) == 0,
          "a readable config file was refused without a table");
  }
  return 0;
}
