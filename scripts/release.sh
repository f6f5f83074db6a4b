#!/bin/bash
# Builds the release zip of the current commit from a clean tree (the
# commit's own files, nothing else of this checkout) in a fresh directory,
# and prints the zip's path and its SHA-256. Two runs on one commit give
# the same bytes. Usage: scripts/release.sh [output directory, default release]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
out=${1:-release}
rm -rf "$out"
mkdir -p "$out/src"
out=$(cd "$out" && pwd)
git archive HEAD | tar -x -C "$out/src"
# Every time in the zip is the commit's, in UTC.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct HEAD)
export SOURCE_DATE_EPOCH TZ=UTC
cmake --no-warn-unused-cli -S "$out/src" -B "$out/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$out/src/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release -DKESTRUN_TESTS=OFF >/dev/null
cmake --build "$out/build" --target package >/dev/null
zip=$(ls "$out"/build/kestrun-*-win64.zip)
echo "$zip"
sha256sum "$zip" | cut -d' ' -f1
