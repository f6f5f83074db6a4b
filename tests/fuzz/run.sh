#!/bin/sh
# Builds the fuzz target natively with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer), replays every kept regression input, then
# fuzzes for a bounded time. Usage: run.sh <work dir> <seconds>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$1
seconds=$2
mkdir -p "$work/corpus" "$work/artifacts"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root" \
    "$root/admin/command_line.cpp" "$here/command_line_fuzz.cpp" -o "$work/command_line_fuzz"
if [ -n "$(ls -A "$here/regressions" 2>/dev/null)" ]; then
    "$work/command_line_fuzz" "$here"/regressions/*
fi
"$work/command_line_fuzz" -max_total_time="$seconds" -max_len=12000 -timeout=10 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$here/corpus"
