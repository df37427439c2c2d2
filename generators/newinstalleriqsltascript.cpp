#include "generators/newinstalleriqsltascript.h"

#include <cstdio>
#include <string>

#include "base/server_version.h"
#include "generators/valuecheck.h"

namespace {

/// The tool's name and the product's notice line, shown first by the usage
/// text. The notice stands inside single quotes in the script, so it must
/// hold neither a single quote nor a line feed.
constexpr char kToolName[] = "SLTA";
constexpr char kNotice[] = "Copyright (c) 2001 Vireo Media. All rights reserved.";

/// The script, one line per line. Its %s fields take, in order: the install
/// directory twice where it stands unquoted and once inside double quotes,
/// each escaped for its place; the tool name and the notice; the product name
/// twice. The script has no other percent sign.
constexpr char kTemplate[] = R"sh(#!/bin/sh
# SLTA Helper Batch Script
# version 1.0 2001/08/17


echo SLTA - Live Broadcast Simulation Utility
echo


#
# setting environment variables
#
# NOTE: change these environment variables if the server configuration
#       variables have changed
#


SLTA_PLUGIN_PATH=%s/Plugins
export SLTA_PLUGIN_PATH
SLTA_SUPPORT_PATH=%s/Lib
export SLTA_SUPPORT_PATH


DoAdvanced()
{
    #
    # Advanced Mode
    # checking for missing command line options
    #
    if [ "$#" -ge "4" ]
    then
        echo Executing SLTA with
        echo config_file=$2, live_file=$3, playlist_file=$4 
        echo
        DoRunApp  $*
    else
        DoOptions
    fi
    exit
}

DoBasic()
{
    #
    # Basic Mode
    # checking for missing command line options
    #
    if [ "$#" -ge "6" ]
    then
        echo Executing SLTA with
        echo host=$1, port=$2, userid=$3, password=$4
        echo live_file=$5, playlist_file=$6
        echo
        DoRunApp  $*
    else
        DoOptions
    fi
    exit
}

DoRunApp()
{
    #
    # executing SLTA utility with command line options
    #
    "%s/Bin/slta"  $* 
    exit
}

DoOptions()
{
    #
    # displaying command line options
    #
    echo '%s %s'
    echo
    echo Usage:
    echo '      Basic mode:'
    echo '      host port userid password live_file playlist_file [-t] [-r] [-nN] [-bN] [-e] [-f] [-w]'
    echo
    echo '      Advanced mode:'
    echo '      -c config_file live_file playlist_file [-r] [-nN] [-bN] [-e] [-f] [-w]'
    echo
    echo '      -t: tcp.'
    echo '      -r: random.'
    echo '      -nN: play N files, then exit.'
    echo '      -bN: target stream bandwidth of n bps'
    echo '      -e: disable event stream for title, author and copyright updates'
    echo '      -f: force event stream for title, author and copyright updates'
    echo '      -w: enable wallclock synchronization with other streams'
    echo '      Playlist file has the format:'
    echo '      file1'
    echo '      file2'
    echo
    echo SLTA requires that two environment variables, SLTA_PLUGIN_PATH and
    echo SLTA_SUPPORT_PATH, be set.  These variables reference the Plugins and
    echo the LibrarySupportPath variables specified in your %s\'s
    echo configuration file \( i.e. vxserver.cfg \).  If you change these values in
    echo your server configuration file, you must also modify them in this script.
    echo
    echo Refer to %s Administration Guide for more information 
    echo regarding SLTA.
    echo
    exit
}


#
# checking which mode we're in
#
if [ "$1" = "-c" ]
then
    DoAdvanced  $*
else
    DoBasic  $*
fi

exit
)sh";

}  // namespace

const char* NewInstallerIQSltaScript::CreateScriptFile(const char* installDir) {
  static char szBuf[64000];
  // A control character (a line break above all) can't be carried by a line
  // of the script in any form the shell reads back.
  if (installDir == nullptr || servinst::FindControlChar(installDir) != nullptr) return nullptr;
  // The shell must read the directory back exactly: blanks, quotes, '$' and
  // backquotes get a backslash where they would mean something.
  const std::string unquoted = servinst::EscapeShellUnquoted(installDir);
  const std::string quoted = servinst::EscapeShellDoubleQuoted(installDir);
  const char* product = ServerVersion::ProductName();
  int length = std::snprintf(szBuf, sizeof szBuf, kTemplate, unquoted.c_str(), unquoted.c_str(),
                             quoted.c_str(), kToolName, kNotice, product, product);
  if (length < 0 || static_cast<size_t>(length) >= sizeof szBuf) {
    szBuf[0] = '\0';
    return nullptr;
  }
  return szBuf;
}
