#!/bin/bash
# Builds kestrun.exe and shows it wrapping a sample program as a service
# under Wine: install, status, start, the log, stop, uninstall.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh >/dev/null

export WINEPREFIX="$PWD/build/demo-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
bash tests/wine_prefix.sh start >/dev/null
trap 'wineserver -k 2>/dev/null || true' EXIT

kestrun() {
    echo "> kestrun $*"
    wine build/kestrun.exe "$@" || echo "(exit code $?)"
}
to_windows() { winepath -w "$1" 2>/dev/null; }

sample=$(to_windows "$PWD/build/kestrun_fixture.exe")
log='C:\kestrun-demo.log'
kestrun install demo -l "$log" -D "kestrun demo service" -- "$sample" echo-idle hello "wide world" 'say "hi"'
kestrun status demo
kestrun start demo
sleep 2
kestrun status demo
echo "> type $log"
cat "$WINEPREFIX/drive_c/kestrun-demo.log"
echo "(Wine delivers no console break, so the stop takes the full 20 s wait.)"
kestrun stop demo
kestrun status demo
kestrun uninstall demo
