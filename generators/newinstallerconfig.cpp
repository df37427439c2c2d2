#include "generators/newinstallerconfig.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/server_version.h"

namespace {

/// Host of the maker's web server that serves the default ad page.
constexpr char kAdHost[] = "www.vireomedia.example";

/// Room for the text and its terminating NUL.
constexpr size_t kBufSize = 64000;

/// The configuration file, one line per line. A {Name} stands for an inserted
/// value; braces occur nowhere else. The \t and \n pairs in the logging
/// templates are the server's own escapes and are written as they stand.
constexpr char kTemplate[] = R"cfg(<?XML Version="1.0" ?>

<!-- Please read the configuration section of the manual -->
<!-- before adding any new entries to this file.         -->


<!-- S Y S T E M -->
<Var ProcessorCount="0"/>
<Var TCPSendBufferSize="32768"/>
<Var UDPSendBufferSize="16384"/>

<!-- P A T H S -->
<Var LogPath="{InstallDir}Logs/vxaccess.log"/>
<Var ErrorLogPath="{InstallDir}Logs/vxerror.log"/>
<Var PidPath="{InstallDir}Logs/vxserver.pid"/>
<Var PluginDirectory="{InstallDir}Plugins"/>
<Var SupportPluginDirectory="{InstallDir}Lib"/>

<!-- P O R T S -->
<!--UNIX customers must have root privileges to execute the server  -->
<!--with the RTSP port set to 554.                                  -->
<!--The following are the default ports that VelaPlayer and         -->
<!--VelaPlayer Plus clients will connect to for an URL that has     -->
<!--no port specified:                                              -->
<!--  RTSP:  554                                                    -->
<!--  LMM:   7070                                                   -->
<!--  HTTP:  80 (...then 8080 if 80 is unavailable)                 -->
<!--  MMS:   1755                                                   -->
<Var RTSPPort="{RTSPPort}"/>
<Var LMAPort="{LMAPort}"/>
<Var HTTPPort="{HTTPPort}"/>
<Var MMSPort="{MMSPort}"/>
<Var MonitorPort="{MonitorPort}"/>
<Var AdminPort="{AdminPort}"/>

<!-- P A S S W O R D S -->
<Var MonitorPassword="{MonitorPassword}"/>

<!-- A L L O W A N C E -->
<Var EnableCookieBasedIDs="True"/>

<!-- L O G G I N G -->
<Var LoggingStyle="{LoggingStyle}"/>
<Var StatsMask="3"/>
<Var StatsInterval="0"/>

<!-- L I V E  A R C H I V I N G -->
<List Name="LiveArchive">
    <List Name="*">
        <Var TargetDirectory="/Archive/"/>
        <Var BandwidthNegotiation="True"/>
        <Var FileSize="0"/>
        <Var FileTime="0m0h0d"/>
        <Var NoArchive="True"/>
    </List>
</List>

<!-- H T T P  S U P P O R T -->
<List Name="HTTPDeliverable">
    <Var Path_0="/admin"/>
    <Var Path_1="/vamgen"/>
    <Var Path_2="/httpfs"/>
    <Var Path_3="/viewsource"/>
    <Var Path_4="/encfs"/>
    <Var Path_5="/asxgen"/>
    <Var Path_6="/nscfile"/>
</List>

<List Name="HTTPPostable">
    <!-- <Var Path_0="/scalable"/> -->
    <Var Path_0="/encfs"/>
    <Var Path_1="/admin"/>
</List>

<!-- M I M E  T Y P E S -->
<List Name="MimeTypes">
    <List Name="text/html">
        <Var Ext_1="html"/>
        <Var Ext_2="htm"/>
    </List>
    <List Name="text/plain">
        <Var Ext_1="txt"/>
    </List>
    <List Name="audio/x-lm-velaaudio">
        <Var Ext_1="vam"/>
    </List>
    <List Name="image/gif">
        <Var Ext_1="gif"/>
    </List>
    <List Name="image/jpg">
        <Var Ext_1="jpg"/>
        <Var Ext_2="jpeg"/>
    </List>
    <List Name="video/quicktime">
        <Var Ext_1="mov"/>
    </List>
</List>

<!-- A U T H E N T I C A T I O N -->
<List Name="AuthenticationRealms">
    <List Name="SecureAdmin">
        <Var Realm="{AdminRealm}"/>
        <List Name="BasicAuthenticator">
            <Var PluginID="cv-auth-basic"/>
            <Var DatabaseID="Admin_Basic"/>
        </List>
    </List>
    <List Name="SecureCDist">
        <Var Realm="{CDistRealm}"/>
        <List Name="BasicAuthenticator">
            <Var PluginID="cv-auth-basic"/>
            <Var DatabaseID="CDist_Basic"/>
        </List>
    </List>
    <List Name="SecureEncoder">
        <Var Realm="{EncoderRealm}"/>
        <List Name="CV5Authenticator">
            <Var PluginID="cv-auth-cv5"/>
            <Var DatabaseID="Encoder_CV5"/>
        </List>
    </List>
    <List Name="SecureRBSEncoder">
        <Var Realm="{RBSEncoderRealm}"/>
        <List Name="BasicAuthenticator">
            <Var PluginID="cv-auth-basic"/>
            <Var DatabaseID="Encoder_Basic"/>
        </List>
    </List>
    <List Name="SecureWMEncoder">
        <Var Realm="{WMEncoderRealm}"/>
        <List Name="DigestAuthenticator">
            <Var PluginID="cv-auth-digest"/>
            <Var DatabaseID="Encoder_Digest"/>
        </List>
    </List>
    <List Name="SecureContent"> <!-- Commerce Server -->
        <Var Realm="{ContentRealm}"/>
        <List Name="CV5Authenticator">
            <Var PluginID="cv-auth-cv5"/>
            <Var DatabaseID="Content_CV5"/>
        </List>
    </List>
</List>

<!-- C O M M E R C E -->
<List Name="CommerceRules">
    <List Name="SecureUserContent">
        <Var ProtectedVirtualPath="/secure"/>
        <Var Realm="{ContentRealm}"/>
        <Var UseGUIDValidation="False"/>
        <Var EvaluatePermissions="True"/>
        <Var DatabaseID="Content_CV5"/>
        <Var AllowDuplicateIDs="False"/>
    </List>
    <List Name="SecureLiveContent">
        <Var ProtectedVirtualPath="/broadcast/secure"/>
        <Var Realm="{ContentRealm}"/>
        <Var UseGUIDValidation="False"/>
        <Var EvaluatePermissions="True"/>
        <Var DatabaseID="Content_CV5"/>
        <Var AllowDuplicateIDs="False"/>
    </List>
    <List Name="SecureT4LiveContent">
        <Var ProtectedVirtualPath="/encoder/secure"/>
        <Var Realm="{ContentRealm}"/>
        <Var UseGUIDValidation="False"/>
        <Var EvaluatePermissions="True"/>
        <Var DatabaseID="Content_CV5"/>
        <Var AllowDuplicateIDs="False"/>
    </List>
    <List Name="SecurePreT4LiveContent">
        <Var ProtectedVirtualPath="/live/secure"/>
        <Var Realm="{ContentRealm}"/>
        <Var UseGUIDValidation="False"/>
        <Var EvaluatePermissions="True"/>
        <Var DatabaseID="Content_CV5"/>
        <Var AllowDuplicateIDs="False"/>
    </List>
    <List Name="SecurePlayerContent">
        <Var ProtectedVirtualPath="/secure/player"/>
        <Var UseGUIDValidation="True"/>
        <Var EvaluatePermissions="True"/>
        <Var DatabaseID="PlayerContent"/>
        <Var AllowDuplicateIDs="False"/>
    </List>
</List>

<!-- P L A Y E R   G U I D   R E G I S T R A T I O N  D A T A B A S E S -->
<List Name="GUIDRegistrationPrefixes">
    <List Name="PlayerContentRegistration">
        <Var GUIDRegistrationPrefix="register"/>
        <Var DatabaseID="PlayerContent"/>
    </List>
</List>

<!-- D A T A B A S E S -->
<List Name="Databases">
    <List Name="Admin_Basic">
        <Var PluginID="cv-db-flatfile"/>
        <Var Path="{InstallDir}adm_b_db"/>
    </List>
    <List Name="CDist_Basic">
        <Var PluginID="cv-db-flatfile"/>
        <Var Path="{InstallDir}cdi_b_db"/>
    </List>
    <List Name="Encoder_CV5">
        <Var PluginID="cv-db-flatfile"/>
        <Var Path="{InstallDir}enc_r_db"/>
    </List>
    <List Name="Encoder_Basic">
        <Var PluginID="cv-db-flatfile"/>
        <Var Path="{InstallDir}enc_b_db"/>
    </List>
    <List Name="Encoder_Digest">
        <Var PluginID="cv-db-flatfile"/>
        <Var Path="{InstallDir}enc_w_db"/>
    </List>
    <List Name="Content_CV5">
        <Var PluginID="cv-db-flatfile"/>
        <Var Path="{InstallDir}con_r_db"/>
    </List>
    <List Name="PlayerContent">
        <Var PluginID="cv-db-flatfile"/>
        <Var Path="{InstallDir}con_p_db"/>
    </List>

</List>

<!-- V I E W  S O U R C E -->
<List Name="ViewSourceConfiguration">
    <Var ViewSourceLongName="View Source Tag FileSystem"/>
    <List Name="/">
        <Var AllowViewSource="1"/>
        <Var HidePaths="1"/>
    </List>
</List>
<!-- C O N T E N T  B R O W S I N G -->
<List Name="ContentBrowsing">
    <List Name="BrowsableMountPoints">
        <Var Mount_1="/"/>
    </List>
    <List Name="IndexExtensions">
        <Var Ext_1="*"/>
    </List>
</List>
<!--            F I L E  S Y S T E M S          -->
<!--            ======================          -->
<List Name="FSMount">
    <!-- Local File System; Media -->
    <List Name="VelaSystem Content">
        <Var ShortName="lm-local"/>
        <Var MountPoint="/"/>
        <Var BasePath="{InstallDir}Content"/>
        <Var UseContentDistribution="1"/>
    </List>
    <!-- Local File System; Secure Media -->
    <List Name="VelaSystem Secure Content">
        <Var ShortName="lm-local"/>
        <Var MountPoint="/secure/"/>
        <Var BasePath="{InstallDir}Secure"/>
    </List>
    <!-- Local File System; HTML -->
    <List Name="VelaSystem Administrator HTML">
        <Var ShortName="lm-local"/>
        <Var MountPoint="/admin/html/"/>
        <Var BasePath="{InstallDir}VireoAdministrator"/>
    </List>
    <!-- Local File System; DOCS -->
    <List Name="VelaSystem Administrator DOCS">
        <Var ShortName="lm-local"/>
        <Var MountPoint="/admin/Docs/"/>
        <Var BasePath="{InstallDir}VireoAdministrator/Docs"/>
    </List>
    <!-- Local File System; IMAGES -->
    <List Name="VelaSystem Administrator IMAGES">
        <Var ShortName="lm-local"/>
        <Var MountPoint="/admin/images/"/>
        <Var BasePath="{InstallDir}VireoAdministrator/images"/>
    </List>
    <!-- Local File System; JAVAMONITOR -->
    <List Name="VelaSystem Administrator JAVAMONITOR">
        <Var ShortName="lm-local"/>
        <Var MountPoint="/admin/JavaMonitor/"/>
        <Var BasePath="{InstallDir}VireoAdministrator/JavaMonitor"/>
    </List>
    <!-- XML Tag Handler File System -->
    <List Name="Vela System Administrator SSI">
        <Var ShortName="lm-xmltag"/>
        <Var MountPoint="/admin/includes/"/>
        <Var BaseMountPoint="/admin/html/"/>
        <List Name="TagHandlers">
            <Var h1="lm-includer"/>
            <Var h2="lm-vsrctaghdlr"/>
        </List>
    </List>
    <!-- Admin File System -->
    <List Name="VelaSystem Administrator Files">
        <Var ShortName="lm-admin"/>
        <Var MountPoint="/admin/"/>
        <Var BaseMountPoint="/admin/includes/"/>
        <Var Realm="{AdminRealm}"/>
    </List>
    <!-- T4 Encoders -->
    <List Name="VelaSystem T4 Encoders">
        <Var ShortName="lm-encoder"/>
        <Var MountPoint="/encoder/"/>
        <Var Port="4040"/>
        <Var EncoderRealm="{EncoderRealm}"/>
    </List>
    <!-- Pre-T4 Encoders -->
    <List Name="Pre-VelaSystem T4 Encoders">
        <Var ShortName="lm-live3"/>
        <Var MountPoint="/live/"/>
        <Var Port="5050"/>
        <!-- Var Password="{LiveEncoderPassword}"/ -->
    </List>
    <List Name="RTP Encoders">
        <Var ShortName="lm-qtencoder"/>
        <Var MountPoint="/rtpencoder/"/>
        <Var BaseMountPoint="/rtpencodersdp/"/>
        <Var ConnectionTimeout="10"/>
        <Var RTPBYETimeout="10"/>
        <Var EmulateEncoderModel="0"/>
        <Var DirectoryScanInterval="5"/>
    </List>
    <!-- VAM File Generator -->
    <List Name="VAM File Generator">
        <Var ShortName="lm-vamgen"/>
        <Var MountPoint="/vamgen/"/>
    </List>
    <!-- View Source File system -->
    <List Name="View Source File System">
        <Var ShortName="lm-vsrcfsys"/>
        <Var MountPoint="/vsrcfsys/"/>
    </List>
    <!-- View Source Tag File System; Source Insertion -->
    <List Name="View Source Tag FileSystem">
        <Var ShortName="lm-xmltag"/>
        <Var MountPoint="/viewsource/"/>
        <Var BaseMountPoint="/vsrcfsys/"/>
        <List Name="TagHandlers">
            <List Name="ViewSource Tag Handler">
                <Var ShortName="lm-vsrctaghdlr"/>
            </List>
        </List>
    </List>
    <!-- General Ad Insertion -->
    <List Name="General Ad Insertion">
        <Var ShortName="lm-xmltag"/>
        <Var MountPoint="/adtag/general/"/>
        <Var BaseMountPoint="/"/>
        <List Name="TagHandlers">
            <List Name="Ad Tag Replacement Plugin">
                <Var ShortName="cv-adtaghandler"/>
                <Var AdRetrievalMountPoint="/httpfs/"/>
                <Var AdPlaybackMountPoint="/httpfs/"/>
                <Var AdURL="http://{AdHost}/ads/t4ads_def.html"/>
                <Var Rotate="False"/>
                <Var Bitrate="4000"/>
                <Var Interval="30"/>
                <Var RotationMountPoint="/shellfs/"/>
            </List>
        </List>
    </List>
    <!-- Banner Ad SMIL Generation -->
    <List Name="Banner Ad SMIL Generation">
        <Var ShortName="lm-smilgen"/>
        <Var MountPoint="/smilgen/banner/"/>
        <Var BaseMountPoint="/"/>
        <Var Layout="AdBottom"/>
        <Var OuterPadding="5"/>
        <Var InnerPadding="5"/>
        <Var BGColor="black"/>
        <Var AdType="Banner"/>
        <Var EnablePlaylist="False"/>
        <Var AdWidth="468"/>
        <Var AdHeight="60"/>
    </List>
    <!-- Lead-in Ad SMIL Generation -->
    <List Name="Lead-in Ad SMIL Generation">
        <Var ShortName="lm-smilgen"/>
        <Var MountPoint="/smilgen/leadin/"/>
        <Var BaseMountPoint="/"/>
        <Var Layout="AdCenter"/>
        <Var OuterPadding="5"/>
        <Var InnerPadding="5"/>
        <Var BGColor="black"/>
        <Var AdType="Leadin"/>
        <Var EnablePlaylist="False"/>
        <Var AdWidth="468"/>
        <Var AdHeight="60"/>
    </List>
    <!-- Continuous Rotating Banner Ad SMIL Generation -->
    <List Name="Continuous Rotating Banner Ad SMIL Generation">
        <Var ShortName="lm-smilgen"/>
        <Var MountPoint="/smilgen/rbanner/"/>
        <Var BaseMountPoint="/"/>
        <Var Layout="AdBottom"/>
        <Var OuterPadding="5"/>
        <Var InnerPadding="5"/>
        <Var BGColor="black"/>
        <Var AdType="RotatingBanner"/>
        <Var EnablePlaylist="False"/>
        <Var AdWidth="468"/>
        <Var AdHeight="60"/>
    </List>
    <!-- HTTP File System -->
    <List Name="HTTP File System">
        <Var ShortName="lm-http"/>
        <Var MountPoint="/httpfs/"/>
        <Var ConnectionTimeout="10"/>
        <Var ServerTimeout="10"/>
        <Var MangleCookies="True"/>
    </List>
    <!-- Shell File System -->
    <List Name="VelaSystem Shell File System">
        <Var ShortName="lm-shell"/>
        <Var MountPoint="/shellfs/"/>
        <Var AdRetrievalMountPoint="/httpfs/"/>
        <Var AdPlaybackMountPoint="/httpfs/"/>
    </List>
    <!-- Broadcast Redundancy File System -->
    <List Name="VelaSystem Broadcast Redundancy">
        <Var MountPoint="/redundant/"/>
        <Var ShortName="lm-redundant"/>
    </List>
    <!-- Broadcast Distribution -->
    <List Name="VelaSystem Broadcast Distribution">
        <Var ShortName="lm-broadcast-receiver-fs"/>
        <Var MountPoint="/broadcast/"/>
    </List>
    <!-- Media Import File System -->
    <List Name="VelaSystem Cache Filesystem">
        <Var ShortName="lm-mii-mgr"/>
        <Var MountPoint="/cachemgr/"/>
        <Var CacheShortName="cv-cache"/>
        <Var EntireFileKBPSLimit="0"/>
    </List>
    <!-- Local File System; Media Import Cache -->
    <List Name="CVCache Local File System">
        <Var ShortName="lm-local"/>
        <Var MountPoint="/fsforcache/"/>
        <Var BasePath="{InstallDir}Cache"/>
    </List>
    <!-- RBS Authentication File System -->
    <List Name="Encoder Admin File System">
        <Var ShortName="cv-encfs"/>
        <Var MountPoint="/encfs/"/>
        <Var PortRange="50001-50050"/>
        <Var Realm="{RBSEncoderRealm}"/>
    </List>
    <!-- ASX File Generator -->
    <List Name="ASX File Generator">
        <Var ShortName="lm-asxgen"/>
        <Var MountPoint="/asxgen/"/>
        <Var HaveAltHTTPURL="0"/>
    </List>
    <!-- Windows Media Live Broadcast Source -->
    <List Name="Windows Media Live Broadcast Source">
        <Var MountPoint="/wmtencoder/"/>
        <Var ShortName="lm-wmtencoder"/>
        <Var PushEncodingPort="8080"/>
        <Var Realm="{WMEncoderRealm}"/>
    </List>
</List>

<!-- C A C H I N G -->
<Var TSPort="7802"/>
<Var TSEnable="1"/>
<Var TSLog="1"/>
<Var TSLogPath="{InstallDir}Logs/cache.log"/>

<!-- M U L T I C A S T -->
<List Name="Multicast">
    <List Name="ControlList">
        <List Name="100">
            <Var Allow="Any"/>
            <Var Description="Allow all connections"/>
        </List>
    </List>
</List>

<!-- Windows Media Multicast -->
<List Name="Windows Media Multicast">
    <Var NSCFilePath="{InstallDir}Content/nscfile"/>
    <List Name="Channels">
    </List>
</List>

<!-- Broadcast Redundancy -->
<List Name="VelaSystem Broadcast Redundancy Plugin">
    <Var Enabled="1"/>
    <Var SeparatorCharacter="."/>
    <Var LiveSourceTimeout="5"/>
    <Var Reconnect="Auto"/>
    <Var ErrorMessage="Broadcast timed out; click Play button to restart."/>
</List>
<!-- B R O A D C A S T  D I S T R I B U T I O N -->
<!--          T R A N S M I T T E R             -->
<List Name="BroadcastDistribution">
     <Var SourceName="{HostName}"/>
</List>
<!--              R E C E I V E R               -->
<List Name="BroadcastReceiver">
     <List Name="Receivers">
     </List>
</List>
<!-- M E D I A   E X P O R T   I N T E R F A C E -->
<List Name="MediaExportInterface">
    <Var ContentPublisher="1"/>
    <Var AuthenticationRealm="{CDistRealm}"/>
</List>
<!--    M E D I A   C A C H E    -->
<List Name="CVCache">
    <Var Enabled="1"/>
    <Var MaxCacheSizeMB="1000"/>
    <Var CacheMountPoint="/fsforcache/"/>
</List>
<!--   C O N T E N T   S U B S C R I P T I O N  -->
<List Name="ContentSubscription">
    <Var Enabled="0"/>
    <Var StatisticAggregationPeriodSec="10"/>
    <List Name="Rules">
    </List>
    <List Name="Publishers">
    </List>
</List>

<!--   A C C E S S   C O N T R O L  -->
<List Name="AccessControl">
    <List Name="100">
        <Var Description="Allow localhost access (do not edit)"/>
        <Var Access="Allow"/>
        <Var From="localhost"/>
        <Var To="any"/>
        <List Name="Ports">
            <Var Port_1="any"/>
        </List>
    </List>
    <List Name="200">
        <Var Description="Allow all other connections"/>
        <Var Access="Allow"/>
        <Var From="any"/>
        <Var To="any"/>
        <List Name="Ports">
            <Var Port_1="any"/>
        </List>
    </List>
</List>

<!--   T E M P L A T I Z E D   L O G G I N G   -->
<List Name="LoggingTemplates">
    <List Name="Server Stats">
        <Var Enabled="0"/>
        <Var Format=
"Server Stats (%date% %time%)
\tUptime: %Server.Uptime% seconds
\tCPU Percent Usage: %Server.PercentCPUUsage%
\tPlayers Connected: %Server.ClientCount%
\tPlayers Connected in the Last 10 Seconds: %Server.Last10SecondsNewClients%
\tPlayers Connected by Protocol: %Server.LMAClientCount% LMA, %Server.RTSPClientCount% RTSP, %Server.MMSClientCount% MMS, %Server.HTTPClientCount% HTTP (%Server.CloakedClientCount% Cloaked)
\tPlayers Connected by Transport: %Server.TCPTransportCount% TCP, %Server.UDPTransportCount% UDP, %Server.MulticastTransportCount% MCast
\tTotal Subscribed Bandwidth Output: %Server.BandwidthUsage% bps
\tTotal Actual Bandwidth Output: %Server.BandwidthOutput% bps
\tAverage Bandwidth Output Per Player: %Server.BandwidthOutputPerPlayer% bps
\tMemory Stats: %Server.BytesInUse% Bytes In Use\n\n"/>
        <Var Interval="00:01:00"/>
        <List Name="Outputs">
            <List Name="StdOut1">
                <Var Type="StdOut"/>
            </List>
        </List>
        <Var Type="Interval"/>
        <Var Description="This template is designed to output {ProductName} statistics including player connections, CPU usage, etc."/>
    </List>
    <List Name="Errors">
        <Var Enabled="0"/>
        <Var Format="%date% %time% %Server.Errors.LastErr%"/>
        <List Name="Outputs">
            <List Name="StdOut1">
                <Var Type="StdOut"/>
            </List>
        </List>
        <Var Type="Watch"/>
        <List Name="Watches">
            <Var Watch_1="Server.Errors.LastErr"/>
        </List>
        <Var Description="This template is designed to output all errors that occur within {ProductName} along with the date and time each error occured."/>
    </List>
    <List Name="Extended Logging">
        <Var DelFormat="%time% %Client.*.Addr% %Client.*.Protocol% GET %Client.*.Session.*.URL% %Client.*.User-Agent%\n"/>
        <Var Enabled="0"/>
        <List Name="Outputs">
            <List Name="StdOut1">
                <Var Type="StdOut"/>
            </List>
        </List>
        <Var Type="Session"/>
        <Var WatchRoot="Client.*.Session.*"/>
        <Var Description="This template is designed to report player access information and will output each time a player disconnects. It is based on the W3C Extended Logging draft."/>
    </List>
</List>

<!-- R E D U N D A N T   S E R V E R S -->
<List Name="ServerAlternates">
    <List Name="Alternates">
    </List>
    <List Name="RedirectRules">
    </List>
    <List Name="ExcludePaths">
    </List>
</List>

)cfg";

/// One inserted value: its placeholder, braces included, and its text.
struct Field {
  const char* placeholder;
  const char* value;
};

/// The field whose placeholder starts at `p`, or null.
const Field* FieldAt(const char* p, const Field* fields, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    size_t n = std::strlen(fields[i].placeholder);
    if (std::strncmp(p, fields[i].placeholder, n) == 0) return &fields[i];
  }
  return nullptr;
}

/// Writes the template with its fields filled into `buf`, NUL included.
/// False, and an empty `buf`, when that would take more than `size` bytes.
bool Fill(const char* tmpl, const Field* fields, size_t count, char* buf, size_t size) {
  size_t used = 0;
  for (const char* p = tmpl; *p != '\0';) {
    const Field* field = *p == '{' ? FieldAt(p, fields, count) : nullptr;
    const char* piece = field != nullptr ? field->value : p;
    size_t n = field != nullptr ? std::strlen(field->value) : std::strcspn(p + 1, "{") + 1;
    if (n >= size - used) {
      buf[0] = '\0';
      return false;
    }
    std::memcpy(buf + used, piece, n);
    used += n;
    p += field != nullptr ? std::strlen(field->placeholder) : n;
  }
  buf[used] = '\0';
  return true;
}

}  // namespace

const char* NewInstallerConfig::CreateConfigFile(
    const char* installDir, int rtspPort, int lmaPort, int httpPort, int mmsPort, int monitorPort,
    int adminPort, const char* monitorPassword, const char* loggingStyle, const char* adminRealm,
    const char* encoderRealm, const char* rbsEncoderRealm, const char* wmEncoderRealm,
    const char* liveEncoderPassword, const char* cdistRealm, const char* contentRealm,
    const char* hostName) {
  static char szBuf[kBufSize];

  // The directory with one slash appended unless it already ends in one.
  size_t dirLen = installDir != nullptr ? std::strlen(installDir) : 0;
  std::unique_ptr<char[]> prefix(new (std::nothrow) char[dirLen + 2]);
  if (prefix == nullptr) return nullptr;
  prefix[0] = '\0';
  if (dirLen > 0) {
    std::memcpy(prefix.get(), installDir, dirLen + 1);
    if (installDir[dirLen - 1] != '/') std::memcpy(prefix.get() + dirLen, "/", 2);
  }

  const int portValues[] = {rtspPort, lmaPort, httpPort, mmsPort, monitorPort, adminPort};
  char ports[6][12];
  for (int i = 0; i < 6; ++i) std::snprintf(ports[i], sizeof ports[i], "%d", portValues[i]);

  const Field fields[] = {
      {"{InstallDir}", prefix.get()},
      {"{RTSPPort}", ports[0]},
      {"{LMAPort}", ports[1]},
      {"{HTTPPort}", ports[2]},
      {"{MMSPort}", ports[3]},
      {"{MonitorPort}", ports[4]},
      {"{AdminPort}", ports[5]},
      {"{MonitorPassword}", monitorPassword},
      {"{LoggingStyle}", loggingStyle},
      {"{AdminRealm}", adminRealm},
      {"{EncoderRealm}", encoderRealm},
      {"{RBSEncoderRealm}", rbsEncoderRealm},
      {"{WMEncoderRealm}", wmEncoderRealm},
      {"{LiveEncoderPassword}", liveEncoderPassword},
      {"{CDistRealm}", cdistRealm},
      {"{ContentRealm}", contentRealm},
      {"{HostName}", hostName},
      {"{ProductName}", ServerVersion::ProductName()},
      {"{AdHost}", kAdHost},
  };
  // Every text but the install directory must be present.
  for (const Field& field : fields) {
    if (field.value == nullptr) return nullptr;
  }
  if (!Fill(kTemplate, fields, sizeof fields / sizeof fields[0], szBuf, sizeof szBuf)) {
    return nullptr;
  }
  return szBuf;
}
