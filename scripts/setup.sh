#!/bin/bash
# Installs what building and testing kestrun needs on a Debian machine:
# the MinGW-w64 cross compilers, Wine, CMake, Ninja, GoogleTest's sources and
# clang with its fuzzer and sanitizer runtimes, Xvfb, the display of the
# windowed test program, and npm, which fetches Node.js for Windows for the
# test that wraps a Node.js server (tests/fetch_node.sh).
set -euo pipefail
packages=(cmake ninja-build g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 googletest
    clang libclang-rt-14-dev xvfb)
missing=()
for package in "${packages[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
# An npm of another origin (one that comes with Node.js) does as well.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi
