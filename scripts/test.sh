#!/bin/bash
# Sets up, builds and runs both test layers under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
# The tests mostly wait on Wine's SCM, so they run well beyond the core count.
ctest --test-dir build -j 10 --output-on-failure
