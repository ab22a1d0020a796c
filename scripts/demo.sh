#!/usr/bin/env bash
# Builds the release configuration and runs the host's demo against the
# built-in device emulator: detect, download, upload, verify and clock.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --workflow --preset release >/dev/null
exec build/release/bin/scanlink demo "$@"
