#!/bin/bash
# Builds what the benchmark needs and runs it under a Wine prefix of its own;
# prints one table of figures, goals and whether each holds. Arguments, if
# any, are the numbers of the figures to run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh >/dev/null
export WINEPREFIX="$PWD/build/bench-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
bash tests/wine_prefix.sh start >/dev/null
trap 'wineserver -k 2>/dev/null || true' EXIT
wine build/kestrun_bench.exe "$@"
