#!/bin/sh
# Makes the test run's Wine prefix (start, with "display" an X display of
# its own too) or ends its wineserver and that display (stop). Only this
# prefix's server is touched, and only the Xvfb it started.
set -e
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"
export WINEDEBUG=-all

# The prefix's own Xvfb, by the pid it was started with.
stop_display() {
    if [ -f "$WINEPREFIX.xvfb" ]; then
        pid=$(cat "$WINEPREFIX.xvfb")
        if [ -n "$pid" ] && grep -q Xvfb "/proc/$pid/cmdline" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
        fi
        rm -f "$WINEPREFIX.xvfb" "$WINEPREFIX.display"
    fi
}

case "$1" in
start)
    if [ -n "$WINEPREFIX" ] && [ -d "$WINEPREFIX" ]; then
        wineserver -k 2>/dev/null || true
        rm -rf "$WINEPREFIX"
    fi
    stop_display
    mkdir -p "$WINEPREFIX"
    # Windows need a display: an Xvfb of the prefix's own, on a display
    # that it picks free itself (-displayfd), set before the prefix's first
    # process so that services.exe and every service inherit it. The test
    # programs' runner (wine_run.sh) reads the number too.
    if [ "${2:-}" = display ] && command -v Xvfb >/dev/null 2>&1; then
        Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$WINEPREFIX.display" </dev/null >/dev/null 2>&1 &
        echo $! >"$WINEPREFIX.xvfb"
        for _ in $(seq 100); do
            [ -s "$WINEPREFIX.display" ] && break
            sleep 0.1
        done
        if [ -s "$WINEPREFIX.display" ]; then
            DISPLAY=":$(cat "$WINEPREFIX.display")"
            export DISPLAY
            echo "display $DISPLAY"
        else
            echo "Xvfb gave no display: windowed programs cannot run" >&2
        fi
    fi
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
    stop_display
    echo "wine prefix stopped"
    ;;
*)
    echo "usage: wine_prefix.sh start [display] | stop" >&2
    exit 2
    ;;
esac
