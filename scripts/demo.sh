#!/bin/bash
# Builds kestrun.exe and shows it wrapping a sample program as a service
# under Wine: install, status, start, the log, stop, uninstall.
set -euo pipefail
. "$(dirname "$0")/../scripts/prepared.sh" demo

kestrun() {
    printf '> kestrun'; printf ' %q' "$@"; echo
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
echo "(The stop sends the program Ctrl+C; it prints \"break received\" and ends at once.)"
kestrun stop demo
echo "> type $log"
cat "$WINEPREFIX/drive_c/kestrun-demo.log"
kestrun status demo
kestrun uninstall demo
echo "> (the host's events in the Application log, as Wine prints each of their strings)"
grep -h 'ReportEventW' "$WINEPREFIX.eventlog" || true
