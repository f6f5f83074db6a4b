#!/bin/bash
# Cross-builds kestrun.exe, its tests and the fixture program into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --no-warn-unused-cli -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build
