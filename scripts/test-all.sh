#!/usr/bin/env bash
# Builds everything and runs every test: the native suite, the demo (the
# release build), the same suite under AddressSanitizer + UndefinedBehavior-
# Sanitizer, the cases whose outcome depends on the user once more as an
# unprivileged user, scanlink against the Linux kernel's own serial drivers
# in a virtual machine (tests/vm/rig.py), the fuzz targets briefly, the
# cross-built Windows DLLs under wine (what this machine can run), and the
# install tree, Debian packages, examples, bindings and the Windows SDK.
#
# Each suite runs every test once; a failed test labelled timing (real
# transfers over pseudo-terminals within the reply windows) runs once more
# (scripts/run-tests.sh). The end of the output gives each stage's time and
# every test that passed only on its second run, with its stage.
set -euo pipefail
cd "$(dirname "$0")/.."

retries=$(mktemp)
export SCAN_RETRY_REPORT=$retries
times=()
current=""

summary() {
  local status=$?
  if [ -n "$current" ]; then times+=("$current: stopped after $(( $(date +%s) - started ))s"); fi
  echo
  echo "test-all: stage times:"
  if [ "${#times[@]}" -gt 0 ]; then printf '  %s\n' "${times[@]}"; fi
  if [ -s "$retries" ]; then
    echo "test-all: tests that passed only on their second run (flaky, bound to real timing):"
    sed 's/^/  /' "$retries"
  else
    echo "test-all: tests that passed only on their second run: none"
  fi
  rm -f "$retries"
  if [ "$status" -eq 0 ]; then echo "all test runs passed"; else echo "test-all: FAILED in stage: ${current:-?}"; fi
  exit "$status"
}
trap summary EXIT

# stage NAME COMMAND...: runs COMMAND and notes its time; a failure ends the run.
stage() {
  current=$1
  shift
  started=$(date +%s)
  echo "== test-all: $current"
  "$@"
  times+=("$current: $(( $(date +%s) - started ))s")
  current=""
}

preset_suite() {
  cmake --preset "$1"
  cmake --build --preset "$1"
  scripts/run-tests.sh "$1"
}

stage "dev (build and tests)" preset_suite dev
stage "demo (release build)" scripts/demo.sh  # the README's first command
stage "asan (build and tests)" preset_suite asan
stage "unprivileged user" scripts/test-unprivileged.sh build/dev
stage "virtual machine (kernel serial drivers)" python3 tests/vm/rig.py --build build/dev
stage "fuzz" scripts/fuzz.sh 12  # each fuzz target briefly, and every kept regression input
if [ -x scripts/test-windows.sh ]; then
  stage "windows" scripts/test-windows.sh
fi
stage "packages" scripts/test-packages.sh
