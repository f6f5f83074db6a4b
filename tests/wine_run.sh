#!/bin/bash
# CTest's runner of the cross-built test programs: runs one under Wine.
# About once in thousands of process starts under load Wine fails to start
# a program ("failed to map the shared user data"): it prints nothing at
# all and ends at once. Such a run is made once more, and said so; any
# other outcome is the program's own.
set -u
# The display of the test prefix's Xvfb, where it has one (wine_prefix.sh).
if [ -n "${WINEPREFIX:-}" ] && [ -s "$WINEPREFIX.display" ]; then
    export DISPLAY=":$(cat "$WINEPREFIX.display")"
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
wine "$@" 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
if [ "$rc" -ne 0 ] && [ ! -s "$out" ]; then
    echo "retrying $1 after Wine's start-up failure (it printed nothing and ended with $rc)"
    wine "$@"
    rc=$?
fi
exit "$rc"
