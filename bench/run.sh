#!/bin/bash
# Builds what the benchmark needs and runs it under a Wine prefix of its own;
# prints one table of figures, goals and whether each holds. Arguments, if
# any, are the numbers of the figures to run.
set -euo pipefail
. "$(dirname "$0")/../scripts/prepared.sh" bench
wine build/kestrun_bench.exe "$@"
