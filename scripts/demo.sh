#!/usr/bin/env bash
# Builds the release configuration of the libraries and the host (the test
# suite is left to the dev and asan builds) and runs the host's demo against
# the built-in device emulator: detect, download, upload, verify and clock.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target scanlink scansim >/dev/null
exec build/release/bin/scanlink demo "$@"
