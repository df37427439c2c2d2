// The port table: typed-port checks, duplicates, the in-use probe and random draws.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include "servinstlib/servinstlib.h"

namespace {

// Each case gives the text, the expected return and the out value afterwards. Digit strings that
// are out of range still write what they parse to, such as 65536, or INT_MAX when the number is
// too big for an int. A string with any non-digit character leaves the out value alone.
TEST(Ports, ValidPortTakesOnlyDigitStringsInRange) {
  // This is a value that no parse produces, so a case can tell an out value that was never written
  // from one that was set to 0.
  const int kUntouched = -7;
  const struct {
    const char* text;
    int valid;
    int port;  ///< the out value afterwards
  } cases[] = {
      {"1", 1, 1},
      {"65535", 1, 65535},
      {"00080", 1, 80},
      {"0", 0, 0},
      {"65536", 0, 65536},
      {"", 0, 0},
      {"99999999999999999999999", 0, INT_MAX},
      {"80a", 0, kUntouched},
      {"-5", 0, kUntouched},
      {"+5", 0, kUntouched},
      {" 5", 0, kUntouched},
      {"5 ", 0, kUntouched},
      {"\xb9", 0, kUntouched},  // a byte above 127 is no digit
  };
  for (const auto& c : cases) {
    // The out value is reset for every case, so one case never sees what the previous call wrote.
    int port = kUntouched;
    // The text is printed inside quotes so that a leading or trailing space shows up in a failure
    // message.
    EXPECT_EQ(ServerInstaller::ValidPort(c.text, port), c.valid) << '"' << c.text << '"';
    EXPECT_EQ(port, c.port) << '"' << c.text << '"';
  }
}

// SetInstPort stores the port and also marks the slot as selected. The indexes -1 and kPortCount
// lie one step outside each end of the table, and both the setter and the getter must ignore them;
// the getter gives 0 for them.
TEST(Ports, SetAndGetWorkOnTheSlotAndIgnoreIndexesOutsideTheTable) {
  ServerInstaller inst;
  inst.SetInstPort(kMMSPort, 1234);
  EXPECT_EQ(inst.GetInstPort(kMMSPort), 1234);
  EXPECT_EQ(inst.PortTable[kMMSPort].selected, 1);
  inst.SetInstPort(-1, 99);
  inst.SetInstPort(kPortCount, 99);
  EXPECT_EQ(inst.GetInstPort(-1), 0);
  EXPECT_EQ(inst.GetInstPort(kPortCount), 0);
  // This checks that the two out-of-range calls wrote into no other slot, since every slot of a
  // fresh installer holds 0.
  for (int i = 0; i < kPortCount; ++i) {
    if (i != kMMSPort) {
      EXPECT_EQ(inst.PortTable[i].port, 0) << i;
    }
  }
}

TEST(Ports, CheckDupePortCountsOnlyOtherSelectedSlots) {
  ServerInstaller inst;
  // SetDefaults fills the table first. RTSP then moves to 8554, and MMS and Admin both take 7000,
  // so two selected slots share a port.
  inst.SetDefaults();
  inst.SetInstPort(kRTSPPort, 8554);
  inst.SetInstPort(kMMSPort, 7000);
  inst.SetInstPort(kAdminPort, 7000);

  const char* const kNone = "(none)";
  const struct {
    int port;
    int index;
    int dupe;
    const char* name;
  } cases[] = {
      {9090, kRTSPPort, 1, "Monitor"},  // the defaults select the Monitor slot
      {9090, kMonitorPort, 0, kNone},   // its own slot is passed over
      {554, kHTTPPort, 0, kNone},       // nobody selected 554 since RTSP moved
      {7070, kHTTPPort, 0, kNone},      // LMA holds 7070 but isn't selected
      {8554, kRTSPPort, 0, kNone},
      {8554, kHTTPPort, 1, "RTSP"},
      {7000, kHTTPPort, 1, "MMS"},  // two selected slots: the lower index
      {7000, kMMSPort, 1, "Admin"},
      {7000, kAdminPort, 1, "MMS"},
      {8554, -1, 1, "RTSP"},  // an index outside the table passes over nothing
      {9090, kPortCount, 1, "Monitor"},
  };
  for (const auto& c : cases) {
    // The name is reset before each call, so a case that finds no duplicate shows that
    // CheckDupePort left it unchanged.
    const char* name = kNone;
    EXPECT_EQ(inst.CheckDupePort(c.port, c.index, name), c.dupe) << c.port << " for " << c.index;
    EXPECT_STREQ(name, c.name) << c.port << " for " << c.index;
  }
}

/// A TCP socket bound to `address` on a free port, listening when asked.
class BoundSocket {
 public:
  // Port 0 lets the kernel pick a free port, and getsockname reads back the one it chose. If any
  // step fails, the descriptor is closed and port_ stays 0, which the tests check before they use
  // the socket.
  BoundSocket(const char* address, bool listening, int port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = inet_addr(address);
    socklen_t len = sizeof addr;
    // The || chain stops at the first failure, so no bind is tried on a socket that could not be
    // created.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        (listening && listen(fd_, 4) != 0) ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      Close();
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~BoundSocket() { Close(); }
  // Copying is deleted so that two objects never close the same descriptor.
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  /// The port, or 0 when the socket couldn't be set up.
  int port() const { return port_; }
  // fd_ is set to -1 so that a Close followed by the destructor closes the descriptor only once.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A socket listening on loopback, one listening on all addresses, and one that is only bound must
// all count as in use.
TEST(Ports, PortInUseProbesTheLoopbackAddress) {
  ServerInstaller inst;
  BoundSocket onLoopback("127.0.0.1", true);
  BoundSocket onAll("0.0.0.0", true);
  // A connect to a port that is bound but not listening is refused, so expecting 1 here checks
  // that the probe does more than connect.
  BoundSocket boundOnly("127.0.0.1", false);
  ASSERT_NE(onLoopback.port(), 0);
  ASSERT_NE(onAll.port(), 0);
  ASSERT_NE(boundOnly.port(), 0);
  EXPECT_EQ(inst.PortInUse(onLoopback.port()), 1);
  EXPECT_EQ(inst.PortInUse(onAll.port()), 1);
  EXPECT_EQ(inst.PortInUse(boundOnly.port()), 1);

  // A port that was only bound, never connected, is free again once closed.
  BoundSocket released("127.0.0.1", false);
  // The port is read before Close, because Close resets only fd_ and leaves port_ as it was.
  const int freePort = released.port();
  ASSERT_NE(freePort, 0);
  released.Close();
  EXPECT_EQ(inst.PortInUse(freePort), 0);
  // The probe itself leaves the port free.
  EXPECT_EQ(inst.PortInUse(freePort), 0);
}

// In the child, a non-root user who cannot bind below 1024 must still see the root-owned listener
// as in use and the free low port as free.
TEST(Ports, PortInUseConnectsWhereItMayNotBind) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen on a privileged port";
  // As root: a listener and a free port, both below 1024.
  std::unique_ptr<BoundSocket> listener;
  int freeLow = 0;
  // The loop walks down from 1023. The first port that binds gets the listening socket. The next
  // one that binds is only recorded, and its socket is closed when s goes out of scope, so freeLow
  // is free again.
  for (int p = 1023; p > 600 && (listener == nullptr || freeLow == 0); --p) {
    auto s = std::make_unique<BoundSocket>("127.0.0.1", listener == nullptr, p);
    if (s->port() == 0) continue;
    if (listener == nullptr) {
      listener = std::move(s);
    } else {
      freeLow = p;
    }
  }
  ASSERT_NE(listener, nullptr);
  ASSERT_NE(freeLow, 0);

  // Pending stdio output is written before fork, so the child starts with empty buffers.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Exit codes 10 and 11 mean the setup cannot show anything, and the parent skips the test on
    // them. Codes 1 and 2 are bits, so both failures can be reported from a single exit status.
    if (setuid(65534) != 0) _exit(10);
    BoundSocket probe("127.0.0.1", false, freeLow);
    // If the unprivileged child can bind freeLow, PortInUse never has to fall back from binding,
    // and the test has nothing to show.
    if (probe.port() != 0) _exit(11);  // binding is allowed: nothing to show
    ServerInstaller inst;
    int code = 0;
    // The fork gave the child a copy of the listening descriptor, so the port is still being
    // listened on here.
    if (inst.PortInUse(listener->port()) != 1) code |= 1;
    if (inst.PortInUse(freeLow) != 0) code |= 2;
    // _exit skips the exit handlers and destructors that the child inherited from the parent's
    // state.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11) {
    GTEST_SKIP() << "an unprivileged user can bind low ports here";
  }
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "listener on " << listener->port() << " not seen";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "free port " << freeLow << " seen as in use";
}

// All 300 draws must land in expected, and the set of ports seen must equal it. The cases show
// that high is excluded: 7072, 10003, 1339, 20003 and 5100 are never drawn, and 1337 is passed
// over without being listed.
TEST(Ports, RandomDrawsStayInRangeAndOutsideTheAvoidedPorts) {
  std::vector<int> allBut5042;
  for (int p = 5000; p < 5100; ++p) {
    if (p != 5042) allBut5042.push_back(p);
  }
  const int kDraws = 300;
  const struct {
    const char* what;
    int low, high;
    std::vector<int> avoid;  ///< without the ending 0
    std::set<int> expected;  ///< every port a draw may give; all of them appear
  } cases[] = {
      {"7070 fixed, 7072 out of range", 7070, 7072, {}, {7071}},
      {"the list", 10000, 10003, {10000, 10001}, {10002}},
      {"fixed ports next to free ones", 1336, 1339, {}, {1336, 1338}},
      {"the list ends at its first 0", 20000, 20003, {20000, 0, 20001}, {20001, 20002}},
      {"one port left of a hundred", 5000, 5100, allBut5042, {5042}},
  };
  for (const auto& c : cases) {
    // GenerateRandomPort reads a list that ends at 0, so the 0 is appended here. The inner 0 of
    // the fourth case ends the list early, which leaves 20001 free to draw.
    std::vector<int> list = c.avoid;
    list.push_back(0);
    ServerInstaller inst;
    std::set<int> seen;
    for (int i = 0; i < kDraws; ++i) {
      const int port = inst.GenerateRandomPort(c.low, c.high, list.data());
      // ASSERT ends the case at the first bad draw instead of reporting 300 failures.
      ASSERT_EQ(c.expected.count(port), 1u) << c.what << ": drew " << port;
      seen.insert(port);
    }
    EXPECT_EQ(seen, c.expected) << c.what;
  }
}

// -1 comes back when the range is empty or when every port in it is excluded. A null list takes
// part as an empty one.
TEST(Ports, RandomDrawWithoutAnyAcceptablePortFails) {
  const int none[] = {0};
  const int both[] = {10000, 10001, 0};
  const struct {
    const char* what;
    int low, high;
    const int* avoid;
  } cases[] = {
      {"high equals low", 10000, 10000, none},   {"high below low", 10001, 10000, nullptr},
      {"only a fixed port", 7070, 7071, none},   {"only fixed ports", 1090, 1092, nullptr},
      {"only listed ports", 10000, 10002, both},
  };
  ServerInstaller inst;
  for (const auto& c : cases) {
    EXPECT_EQ(inst.GenerateRandomPort(c.low, c.high, c.avoid), -1) << c.what;
  }
  // With nothing avoided, the range 10000 to 10001 holds only 10000, so this draw is fixed.
  EXPECT_EQ(inst.GenerateRandomPort(10000, 10001, nullptr), 10000) << "a null list avoids nothing";
}

// RandomPort uses the table's ports, up to the first 0, as the avoid list for GenerateRandomPort.
TEST(Ports, RandomPortAvoidsTheTableUpToItsFirstZero) {
  ServerInstaller inst;
  const int ports[kPortCount] = {10000, 10001, 10002, 10003, 10004, 10005};
  for (int i = 0; i < kPortCount; ++i) inst.PortTable[i].port = ports[i];
  // 10000 to 10005 are taken and 10007 is excluded as the upper bound, so only 10006 is left.
  EXPECT_EQ(inst.RandomPort(10000, 10007), 10006);
  EXPECT_EQ(inst.RandomPort(10000, 10006), -1);

  // With the MMS port at 0 the list ends there, so the Admin port is free to draw.
  inst.PortTable[kMMSPort].port = 0;
  // Fifty draws must stay on the two ports that are no longer avoided.
  for (int i = 0; i < 50; ++i) {
    const int port = inst.RandomPort(10000, 10006);
    EXPECT_TRUE(port == 10004 || port == 10005) << port;
  }
}

}  // namespace
