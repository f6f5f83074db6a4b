#!/bin/bash
# Builds kestrun.exe and its release zip twice, from copies of the source
# tree in two different directories, one after the other, and compares the
# bytes. Usage: reproducible.sh <source dir> <work dir>
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$2
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
export SOURCE_DATE_EPOCH=1767225600 TZ=UTC
build_in() {
    local src=$work/$1 build=$work/$1-build
    mkdir -p "$src"
    # The tree as it is (committed or not), without build output.
    (cd "$source_dir" && git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t "$src")
    cmake --no-warn-unused-cli -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DKESTRUN_TESTS=OFF >/dev/null
    cmake --build "$build" --target package >/dev/null
}
build_in first-tree
sleep 2 # a later time, too
build_in second-tree-elsewhere
status=0
cmp "$work/first-tree-build/kestrun.exe" "$work/second-tree-elsewhere-build/kestrun.exe" || status=1
cmp "$work/first-tree-build/kestrun-"*-win64.zip "$work/second-tree-elsewhere-build/kestrun-"*-win64.zip || status=1
cmp "$work/first-tree-build/SHA256SUMS" "$work/second-tree-elsewhere-build/SHA256SUMS" || status=1
# Nothing of where it was built: no directory name of either tree.
for tree in first-tree second-tree-elsewhere "$work"; do
    if grep -q -a -F "$tree" "$work/first-tree-build/kestrun.exe"; then
        echo "kestrun.exe holds \"$tree\""
        status=1
    fi
done
echo "kestrun.exe: $(stat -c %s "$work/first-tree-build/kestrun.exe") bytes, sha256 $(sha256sum "$work/first-tree-build/kestrun.exe" | cut -d' ' -f1)"
cat "$work/first-tree-build/SHA256SUMS"
[ $status -eq 0 ] && echo "the same bytes from both trees"
exit $status
