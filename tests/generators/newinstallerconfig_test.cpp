// The configuration text generator against the template fixture.
#include "generators/newinstallerconfig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "generators/template_fixture.h"

namespace {

// Name of the template that fixture::Load reads; every expected text below is this template with
// its named placeholders filled in.
const char kFixture[] = "vxserver_cfg.fixture";
const size_t kFixedChars = 19838;
// Line count as fixture::Lines splits the text; the bare template and every generated text must
// both have it, because no value adds a line.
const size_t kLines = 613;

/// Every argument of the generator, in its order.
struct Args {
  // The default "/opt/vx" has no trailing slash, so the generator adds one and the expected prefix
  // becomes "/opt/vx/".
  const char* installDir = "/opt/vx";
  int rtsp = 554, lma = 7070, http = 80, mms = 1755, monitor = 9090, admin = 17263;
  const char* monitorPassword = "adminpw";
  const char* loggingStyle = "5";
  const char* adminRealm = "host.AdminRealm";
  const char* encoderRealm = "host.EncoderRealm";
  const char* rbsEncoderRealm = "host.RBSEncoderRealm";
  const char* wmEncoderRealm = "host.WMEncoderRealm";
  const char* liveEncoderPassword = "livepw";
  const char* cdistRealm = "host.CDistRealm";
  const char* contentRealm = "host.ContentRealm";
  const char* hostName = "host.example";

  const char* Generate() const {
    return NewInstallerConfig::CreateConfigFile(
        installDir, rtsp, lma, http, mms, monitor, admin, monitorPassword, loggingStyle, adminRealm,
        encoderRealm, rbsEncoderRealm, wmEncoderRealm, liveEncoderPassword, cdistRealm,
        contentRealm, hostName);
  }
};

/// The fixture filled with `args`, the install-directory prefix given as
/// `prefix` and the ad host `adHost`.
std::string Expected(const Args& a, const std::string& prefix, const std::string& adHost) {
  // The ad host is not an argument, so it is read back from the generated text and passed in; the
  // comparison then covers everything else exactly.
  return fixture::Fill(fixture::Load(kFixture), {{"InstallDir", prefix},
                                                 {"RTSPPort", std::to_string(a.rtsp)},
                                                 {"LMAPort", std::to_string(a.lma)},
                                                 {"HTTPPort", std::to_string(a.http)},
                                                 {"MMSPort", std::to_string(a.mms)},
                                                 {"MonitorPort", std::to_string(a.monitor)},
                                                 {"AdminPort", std::to_string(a.admin)},
                                                 {"MonitorPassword", a.monitorPassword},
                                                 {"LoggingStyle", a.loggingStyle},
                                                 {"AdminRealm", a.adminRealm},
                                                 {"EncoderRealm", a.encoderRealm},
                                                 {"RBSEncoderRealm", a.rbsEncoderRealm},
                                                 {"WMEncoderRealm", a.wmEncoderRealm},
                                                 {"LiveEncoderPassword", a.liveEncoderPassword},
                                                 {"CDistRealm", a.cdistRealm},
                                                 {"ContentRealm", a.contentRealm},
                                                 {"HostName", a.hostName},
                                                 {"ProductName", fixture::kProductName},
                                                 {"AdHost", adHost}});
}

/// The length the text must have for `args` with `prefix` and `adHost`.
size_t FormulaLength(const Args& a, const std::string& prefix, const std::string& adHost) {
  // Ports count by their decimal digits, including a minus sign; the defaults 554, 7070, 80, 1755,
  // 9090 and 17263 give 3+4+2+4+4+5 = 22.
  size_t ports = 0;
  for (int port : {a.rtsp, a.lma, a.http, a.mms, a.monitor, a.admin}) {
    ports += std::to_string(port).size();
  }
  // Each coefficient is how many times that placeholder appears in the template: the prefix 21
  // times, the five realms and the product name twice, the content realm five times, and the rest
  // once. With the default prefix "/opt/vx/", the prefix alone adds 21 × 8 = 168 characters.
  return kFixedChars + adHost.size() + 21 * prefix.size() +
         2 * (strlen(a.adminRealm) + strlen(a.encoderRealm) + strlen(a.rbsEncoderRealm) +
              strlen(a.wmEncoderRealm) + strlen(a.cdistRealm) + strlen(fixture::kProductName)) +
         5 * strlen(a.contentRealm) + strlen(a.hostName) + strlen(a.loggingStyle) +
         strlen(a.monitorPassword) + strlen(a.liveEncoderPassword) + ports;
}

// The constants are taken from the fixture itself, so a changed template fails here before it
// breaks the generator tests in confusing ways.
TEST(ConfigTemplateFixture, HasTheTemplateFiguresOfLinesAndFixedCharacters) {
  std::string tmpl = fixture::Load(kFixture);
  ASSERT_FALSE(tmpl.empty());
  EXPECT_EQ(fixture::Lines(tmpl).size(), kLines);
  fixture::Values none;
  for (const char* name :
       {"InstallDir", "RTSPPort", "LMAPort", "HTTPPort", "MMSPort", "MonitorPort", "AdminPort",
        "MonitorPassword", "LoggingStyle", "AdminRealm", "EncoderRealm", "RBSEncoderRealm",
        "WMEncoderRealm", "LiveEncoderPassword", "CDistRealm", "ContentRealm", "HostName",
        "ProductName", "AdHost"}) {
    // Every placeholder gets empty text, so the filled result holds only the fixed characters that
    // kFixedChars counts.
    none[name] = "";
  }
  std::string fixed = fixture::Fill(tmpl, none);
  EXPECT_EQ(fixed.size(), kFixedChars);
  // No brace may remain, so a placeholder missing from the list above would show up here; the
  // fixed text also has no tab or carriage return.
  EXPECT_EQ(fixed.find_first_of("{}\t\r"), std::string::npos);
}

// The generator picks the ad host itself, so only its form is checked: a non-empty run of
// lower-case letters, digits, dots and hyphens.
TEST(NewInstallerConfig, AdHostIsAPlainHostName) {
  const char* text = Args().Generate();
  ASSERT_NE(text, nullptr);
  std::string host = fixture::ConfigAdHost(text);
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-"), std::string::npos)
      << host;
}

// One value set; prefix is what the generator is expected to make of installDir.
struct WholeTextCase {
  const char* name;
  const char* installDir;
  const char* prefix;       // what every path starts with
  const char* logPathLine;  // line 13, written out in full
  int port;                 // given to every port position
  const char* realm;        // given to the admin and content realms
};

TEST(NewInstallerConfig, WholeTextMatchesTheTemplateForEachValueSet) {
  // The traces show the prefix rule: "/opt/vx" gets a slash, "/opt/vx/" and "/opt/vx//" stay as
  // given with no slashes collapsed, "/" stays "/", and both "" and nullptr give an empty prefix,
  // so paths become relative, as in "Logs/vxaccess.log". Ports 0 and 65535 are the ends of the
  // range, and a realm with quotes goes in without escaping.
  const WholeTextCase cases[] = {
      {"plain dir", "/opt/vx", "/opt/vx/", "<Var LogPath=\"/opt/vx/Logs/vxaccess.log\"/>", 554,
       "R"},
      {"trailing slash", "/opt/vx/", "/opt/vx/", "<Var LogPath=\"/opt/vx/Logs/vxaccess.log\"/>",
       7070, "R"},
      {"two slashes", "/opt/vx//", "/opt/vx//", "<Var LogPath=\"/opt/vx//Logs/vxaccess.log\"/>",
       1755, "R"},
      {"root", "/", "/", "<Var LogPath=\"/Logs/vxaccess.log\"/>", 80, "R"},
      {"empty dir, port 0", "", "", "<Var LogPath=\"Logs/vxaccess.log\"/>", 0, "R"},
      {"absent dir, empty realm", nullptr, "", "<Var LogPath=\"Logs/vxaccess.log\"/>", 8080, ""},
      {"realm with a quote", "/opt/vx", "/opt/vx/", "<Var LogPath=\"/opt/vx/Logs/vxaccess.log\"/>",
       65535, "my \"quoted\" realm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args a;
    a.installDir = c.installDir;
    a.rtsp = a.lma = a.http = a.mms = a.monitor = a.admin = c.port;
    a.adminRealm = a.contentRealm = c.realm;
    const char* got = a.Generate();
    ASSERT_NE(got, nullptr);
    std::string text = got;
    std::string adHost = fixture::ConfigAdHost(text);
    EXPECT_EQ(text, Expected(a, c.prefix, adHost));
    // Checking both the exact text and the length formula tells a template mismatch apart from a
    // wrong coefficient in FormulaLength.
    EXPECT_EQ(text.size(), FormulaLength(a, c.prefix, adHost));

    auto lines = fixture::Lines(text);
    ASSERT_EQ(lines.size(), kLines);
    // Indexes are zero-based, so lines[12] is the thirteenth line named in logPathLine.
    EXPECT_EQ(lines[0], "<?XML Version=\"1.0\" ?>");
    // The text ends with "</List>" followed by an empty line, nine characters in all.
    EXPECT_EQ(text.substr(text.size() - 9), "</List>\n\n");
    EXPECT_EQ(lines[12], c.logPathLine);
    EXPECT_EQ(lines[199], std::string("        <Var Path=\"") + c.prefix + "adm_b_db\"/>");
    EXPECT_EQ(lines[28], "<Var RTSPPort=\"" + std::to_string(c.port) + "\"/>");
    EXPECT_EQ(lines[101], std::string("        <Var Realm=\"") + c.realm + "\"/>");
  }
}

TEST(NewInstallerConfig, EachValueLandsInItsOwnPlace) {
  Args a;
  // Digit counts from one to five and a negative value show that each port goes to its own place
  // and is printed with its sign.
  a.rtsp = 1, a.lma = 22, a.http = 333, a.mms = 4444, a.monitor = 55555, a.admin = -6;
  a.monitorPassword = "MonPw", a.liveEncoderPassword = "LivePw", a.loggingStyle = "Style";
  a.adminRealm = "AdmR", a.encoderRealm = "EncR", a.rbsEncoderRealm = "RbsR";
  a.wmEncoderRealm = "WmR", a.cdistRealm = "CdiR", a.contentRealm = "ConR", a.hostName = "Hst";
  const char* got = a.Generate();
  ASSERT_NE(got, nullptr);
  std::string text = got;
  EXPECT_EQ(text, Expected(a, "/opt/vx/", fixture::ConfigAdHost(text)));
  auto lines = fixture::Lines(text);
  ASSERT_EQ(lines.size(), kLines);
  EXPECT_EQ(lines[33], "<Var AdminPort=\"-6\"/>");
  EXPECT_EQ(lines[36], "<Var MonitorPassword=\"MonPw\"/>");
  // The live encoder password lands inside a commented-out Var element, with its indent kept.
  EXPECT_EQ(lines[314], "        <!-- Var Password=\"LivePw\"/ -->");
  EXPECT_EQ(lines[500], "     <Var SourceName=\"Hst\"/>");
}

TEST(NewInstallerConfig, LengthFollowsTheFormulaForRandomValues) {
  // A fixed seed makes every round repeat exactly, so a failing round can be reproduced.
  std::mt19937 rng(20010817);
  std::uniform_int_distribution<int> length(0, 300);
  // Values are printable ASCII, including quotes, braces and percent signs; the length must still
  // match the formula, so no value is expanded or escaped.
  std::uniform_int_distribution<int> ch(' ', '~');
  std::uniform_int_distribution<int> port(-100000, 100000);
  auto text = [&] {
    std::string s(length(rng), ' ');
    for (char& c : s) c = static_cast<char>(ch(rng));
    return s;
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::string values[12];
    for (auto& v : values) v = text();
    Args a;
    a.installDir = values[0].c_str();
    a.rtsp = port(rng), a.lma = port(rng), a.http = port(rng);
    a.mms = port(rng), a.monitor = port(rng), a.admin = port(rng);
    a.monitorPassword = values[1].c_str(), a.loggingStyle = values[2].c_str();
    a.adminRealm = values[3].c_str(), a.encoderRealm = values[4].c_str();
    a.rbsEncoderRealm = values[5].c_str(), a.wmEncoderRealm = values[6].c_str();
    a.liveEncoderPassword = values[7].c_str(), a.cdistRealm = values[8].c_str();
    a.contentRealm = values[9].c_str(), a.hostName = values[10].c_str();
    std::string prefix = values[0];
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    const char* got = a.Generate();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(strlen(got), FormulaLength(a, prefix, fixture::ConfigAdHost(got)));
  }
}

// The generator returns one internal buffer that each call overwrites, so a caller must copy the
// text before calling again.
TEST(NewInstallerConfig, ReturnsTheSameBufferRewrittenByEachCall) {
  Args first;
  first.installDir = "/first";
  const char* one = first.Generate();
  ASSERT_NE(one, nullptr);
  Args second;
  second.installDir = "/second";
  const char* two = second.Generate();
  EXPECT_EQ(one, two);
  EXPECT_NE(std::string(one).find("\"/second/Logs/vxaccess.log\""), std::string::npos);
  // No trace of the first directory may remain after the second call has rewritten the buffer.
  EXPECT_EQ(std::string(one).find("/first/"), std::string::npos);
}

TEST(NewInstallerConfig, AnyAbsentTextGivesNoText) {
  const char* Args::*texts[] = {
      &Args::monitorPassword, &Args::loggingStyle,   &Args::adminRealm, &Args::encoderRealm,
      &Args::rbsEncoderRealm, &Args::wmEncoderRealm, &Args::cdistRealm, &Args::liveEncoderPassword,
      &Args::contentRealm,    &Args::hostName};
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
    SCOPED_TRACE(i);
    Args a;
    a.*texts[i] = nullptr;
    EXPECT_EQ(a.Generate(), nullptr);
  }
  // With every default present, the same call returns text, so each nullptr above comes from the
  // single absent argument.
  EXPECT_NE(Args().Generate(), nullptr);
}

TEST(NewInstallerConfig, TextThatWouldNotFitGivesNoText) {
  // 21 copies of a 30,000-character directory are far beyond the buffer.
  std::string longDir = "/" + std::string(29999, 'd');
  Args a;
  a.installDir = longDir.c_str();
  EXPECT_EQ(a.Generate(), nullptr);

  // The largest text that fits is 63,999 characters and its terminator.
  Args b;
  // The host name appears once, so an empty one gives the base length, and each added character
  // adds exactly one; for a base of L characters, a host of 63,999 − L characters fills the buffer
  // exactly.
  b.hostName = "";
  const char* base = b.Generate();
  ASSERT_NE(base, nullptr);
  std::string host(63999 - strlen(base), 'h');
  b.hostName = host.c_str();
  const char* full = b.Generate();
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(strlen(full), 63999u);
  EXPECT_EQ(fixture::Lines(full)[500], "     <Var SourceName=\"" + host + "\"/>");
  // One more character makes 64,000 characters plus the terminator, which no longer fits, so the
  // generator returns nullptr.
  host += 'h';
  b.hostName = host.c_str();
  EXPECT_EQ(b.Generate(), nullptr);
}

}  // namespace
