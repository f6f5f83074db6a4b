#!/bin/sh
# Makes the test run's Wine prefix (start) or ends its wineserver (stop).
# Only this prefix's server is touched.
set -e
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"
export WINEDEBUG=-all
case "$1" in
start)
    if [ -n "$WINEPREFIX" ] && [ -d "$WINEPREFIX" ]; then
        wineserver -k 2>/dev/null || true
        rm -rf "$WINEPREFIX"
    fi
    mkdir -p "$WINEPREFIX"
    # Wine's own processes outlive this script: none may hold its output
    # open, or the test runner waits for them.
    wineboot -i </dev/null >/dev/null 2>&1
    # A service start right after the boot can time out until it settles.
    wineserver -w
    wineserver -p </dev/null >/dev/null 2>&1
    # This begins the session: services.exe and every service inherit its
    # standard error and its debug channels, so what the services write to
    # the event log lands in <prefix>.eventlog (errors, warnings and
    # information alike).
    : >"$WINEPREFIX.eventlog"
    WINEDEBUG=-all,+eventlog wine cmd /c exit 0 </dev/null >/dev/null 2>>"$WINEPREFIX.eventlog"
    echo "wine prefix ready"
    ;;
stop)
    wineserver -k 2>/dev/null || true
    echo "wine prefix stopped"
    ;;
*)
    echo "usage: wine_prefix.sh start|stop" >&2
    exit 2
    ;;
esac
