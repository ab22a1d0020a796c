#!/usr/bin/env bash
# Builds everything and runs every test: the native suite, the demo (the
# release build), the same suite under AddressSanitizer + UndefinedBehavior-
# Sanitizer, the fuzz targets briefly, the cross-built Windows DLLs under
# wine (what this machine can run), and the install tree, Debian packages,
# examples, bindings and the Windows SDK.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset dev
scripts/demo.sh  # the README's first command: the release build and the demo
cmake --workflow --preset asan
scripts/fuzz.sh 20  # each fuzz target briefly, and every kept regression input
if [ -x scripts/test-windows.sh ]; then
  scripts/test-windows.sh
fi
scripts/test-packages.sh
echo "all test runs passed"
