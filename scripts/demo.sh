#!/usr/bin/env bash
# Builds the release configuration of the libraries and the host (the test
# suite is left to the dev and asan builds) and runs the host's demo against
# the built-in device emulator: detect, download, upload, verify and clock;
# then says how to open the pages on emulators (scanlink ui --demo).
set -euo pipefail
cd "$(dirname "$0")/.."
# Quiet when all is well; the build's own words when it fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake --preset release && cmake --build --preset release --target scanlink scansim; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "demo: the release build failed" >&2
  exit 1
fi
status=0
build/release/bin/scanlink demo "$@" || status=$?
# On standard error, so that `scripts/demo.sh --json` stays one JSON object.
echo >&2
echo "The pages in the browser, on emulators of their own: build/release/bin/scanlink ui --demo (Ctrl-C ends it)" >&2
exit "$status"
