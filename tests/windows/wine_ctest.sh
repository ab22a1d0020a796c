#!/usr/bin/env bash
# Runs the tests of one Windows preset under wine: makes the prefix ready,
# keeps one wineserver for the whole run, starts wine's services before the
# first test, then runs the tests (scripts/run-tests.sh: a failed test runs
# once more only when labelled timing). scripts/test-windows.sh calls it, inside
# tests/windows/i386_emulation.sh for the x86-qemu mode.
#
#   wine_ctest.sh PRESET ARCH MODE [CTEST ARGUMENT...]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
preset=$1 arch=$2 mode=$3
shift 3

case "$mode" in
  x64|x86-qemu) winearch=win64 ;;
  x86) winearch=win32 ;;
  *) echo "wine_ctest: $arch cannot run here ($mode)" >&2; exit 2 ;;
esac
: "${WINEPREFIX:?wine_ctest: WINEPREFIX is not set}"
export SCAN_WINE_MODE=$mode WINEARCH=$winearch

"$here/wine_prefix.sh" "$WINEPREFIX" "$winearch"
stop() { /usr/lib/wine/wineserver -k 2>/dev/null || true; }
trap stop EXIT
# One persistent wineserver serves every test program instead of starting
# afresh for each; its output stays off the test logs (it takes a
# pseudo-terminal that a test opens as its controlling terminal).
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
# The first program of a session also starts wine's services: do that before
# the tests, whose listing runs under a time-out.
"$here/wine_run.sh" "$arch" cmd /c exit </dev/null >/dev/null 2>&1 || true

# Every test once; a failed test labelled timing once more (run-tests.sh).
SCAN_WINE_E2E_REQUIRED=1 SCAN_TEST_STAGE=${SCAN_TEST_STAGE:-$preset ($mode)} \
  "$here/../../scripts/run-tests.sh" "$preset" "$@" </dev/null
if [ "$mode" = x86-qemu ]; then
  skipped=$(grep -v '^#' "$here/qemu_skips.txt" | paste -sd' ' -)
  echo "$arch through qemu-i386: SKIPPED test cases (tests/windows/qemu_skips.txt says why): $skipped"
fi
