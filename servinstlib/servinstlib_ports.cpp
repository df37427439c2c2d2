// The port table: setting and reading slots, checks on a typed port and random draws.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "servinstlib/servinstlib.h"

namespace {

/// Ports that a random draw never returns: well-known ports of the server and
/// of programs often found next to it.
const int kAvoidPorts[] = {554,  1090, 1091, 1337, 3030, 4040, 5050,
                           6060, 7070, 7802, 7878, 8080, 31337};

/// Random draws before GenerateRandomPort falls back to scanning the range.
constexpr int kMaxDraws = 256;

bool ValidIndex(int index) { return index >= 0 && index < kPortCount; }

/// True when `port` may be drawn: outside the fixed set and the 0-ended list.
bool Acceptable(int port, const int* avoid) {
  for (int p : kAvoidPorts) {
    if (p == port) return false;
  }
  for (const int* a = avoid; a != nullptr && *a != 0; ++a) {
    if (*a == port) return false;
  }
  return true;
}

}  // namespace

void ServerInstaller::SetInstPort(int index, int port) {
  // Out-of-range indexes are ignored rather than written past the table.
  if (!ValidIndex(index)) return;
  PortTable[index].port = port;
  PortTable[index].selected = 1;
}

int ServerInstaller::GetInstPort(int index) {
  return ValidIndex(index) ? PortTable[index].port : 0;
}

int ServerInstaller::ValidPort(const char* text, int& port) {
  if (text == nullptr) return 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
  }
  // Digit strings too long for an int store the largest int rather than a
  // truncated value that might look like a valid port.
  const long value = std::strtol(text, nullptr, 10);
  port = value > INT_MAX ? INT_MAX : static_cast<int>(value);
  return port >= 1 && port <= 65535 ? 1 : 0;
}

int ServerInstaller::CheckDupePort(int port, int index, const char*& name) {
  for (int i = 0; i < kPortCount; ++i) {
    if (i == index) continue;
    if (PortTable[i].port == port && PortTable[i].selected != 0) {
      name = g_pPortNames[i];
      return 1;
    }
  }
  return 0;
}

int ServerInstaller::PortInUse(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
  addr.sin_addr.s_addr = inet_addr("127.0.0.1");
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&addr);

  int inUse = 0;
  if (bind(fd, sa, sizeof addr) != 0) {
    if (errno == EADDRINUSE) {
      inUse = 1;
    } else {
      // Binding isn't allowed (a privileged port, say): see whether some
      // program accepts connections there.
      inUse = connect(fd, sa, sizeof addr) == 0 ? 1 : 0;
    }
  }
  close(fd);
  return inUse;
}

int ServerInstaller::RandomPort(int low, int high) {
  int current[kPortCount + 1];
  for (int i = 0; i < kPortCount; ++i) current[i] = PortTable[i].port;
  current[kPortCount] = 0;
  return GenerateRandomPort(low, high, current);
}

int ServerInstaller::GenerateRandomPort(int low, int high, const int* avoid) {
  if (high <= low) return -1;
  const long long range = static_cast<long long>(high) - low;

  for (int draw = 0; draw < kMaxDraws; ++draw) {
    const int candidate = static_cast<int>(low + random() % range);
    if (Acceptable(candidate, avoid)) return candidate;
  }

  // Most of the range is excluded: count what is left and pick one of those
  // at random, so that a range with no acceptable port ends instead of
  // drawing for ever.
  long long count = 0;
  for (long long p = low; p < high; ++p) {
    if (Acceptable(static_cast<int>(p), avoid)) ++count;
  }
  if (count == 0) return -1;
  long long pick = random() % count;
  for (long long p = low; p < high; ++p) {
    if (!Acceptable(static_cast<int>(p), avoid)) continue;
    if (pick-- == 0) return static_cast<int>(p);
  }
  return -1;
}
