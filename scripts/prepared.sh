# Sourced by the scripts that run kestrun under Wine: installs what is
# needed, builds, and makes a Wine prefix build/<name>-prefix whose
# wineserver ends with the calling script. Usage: . scripts/prepared.sh NAME
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
bash scripts/build.sh >/dev/null
export WINEPREFIX="$PWD/build/$1-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
bash tests/wine_prefix.sh start >/dev/null
trap 'wineserver -k 2>/dev/null || true' EXIT
