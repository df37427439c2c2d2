#!/bin/sh
# Installs what is missing, builds, packs the sample distribution into a
# self-extracting image and runs it the way an administrator would.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target servinst
packaging/mkimage --output build/vireo-install.bin --tree sample/dist
mkdir -p build/demo
cd build/demo
echo "+ ../vireo-install.bin -p"
../vireo-install.bin -p
