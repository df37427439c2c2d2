#!/bin/sh
# Installs the packages the build, the image and the tests need, when any is
# missing; further package names given as arguments are installed too (the
# fuzzing and benchmark scripts name theirs).
set -eu
pkgs="cmake make g++ libgtest-dev libmd-dev pkg-config bzip2 tar gzip ncompress libbz2-dev libzstd-dev zstd minisign $*"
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
