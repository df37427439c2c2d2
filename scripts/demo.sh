#!/bin/sh
# Installs what is missing, builds, packs the sample distribution into a
# self-extracting image and runs it the way an administrator would: without
# questions, from an installer config file, into ./vireo-server.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target image
rm -rf build/demo
mkdir -p build/demo
cp sample/installer.cfg build/demo/
cd build/demo
echo "+ cd build/demo && ../vireo-install.bin -p -cfg installer.cfg"
../vireo-install.bin -p -cfg installer.cfg
echo "+ find vireo-server"
find vireo-server | sort
