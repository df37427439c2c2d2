#!/bin/sh
# Installs what the fuzz targets need besides the main build's packages:
# clang and its libFuzzer and sanitizer runtimes.
set -eu
pkgs="clang libclang-rt-14-dev cmake make libmd-dev pkg-config"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq $missing >/dev/null
fi
