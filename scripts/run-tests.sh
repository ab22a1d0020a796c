#!/usr/bin/env bash
# Runs the tests of one test preset: every test once, then, of the tests
# that failed, only those labelled `timing` once more. Those tests move real
# transfers over pseudo-terminals within the libraries' fixed reply windows,
# which a busy machine can make them miss; every other test (scripted ports
# and clocks, parsers, tables) fails for good the first time.
#
#   scripts/run-tests.sh PRESET [CTEST ARGUMENT...]
#
# The CTEST ARGUMENTs go to the first run; the second run names its tests.
# Exits 0 only when every test that failed the first time passed the second
# time. A test that passed only on its second run is printed at the end and,
# when SCAN_RETRY_REPORT names a file, appended to it as "STAGE: TEST"
# (STAGE: $SCAN_TEST_STAGE, or the preset). A test that is skipped or not run
# the second time still counts as failed.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:?usage: scripts/run-tests.sh PRESET [CTEST ARGUMENT...]}
shift
stage=${SCAN_TEST_STAGE:-$preset}
label=timing

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/start"

# The first run, as the preset says. Its output is kept to learn the test
# folder ("Test project DIR"), whose Testing/Temporary/LastTestsFailed.log
# ctest writes when tests fail.
set +e
ctest --preset "$preset" "$@" </dev/null 2>&1 | tee "$work/first.log"
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 0 ] && exit 0

dir=$(sed -n 's/^Test project //p' "$work/first.log" | head -n 1)
failed_log="$dir/Testing/Temporary/LastTestsFailed.log"
if [ -z "$dir" ] || [ ! -f "$failed_log" ] || [ ! "$failed_log" -nt "$work/start" ]; then
  echo "run-tests: $preset: ctest failed (exit $status) without a list of failed tests" >&2
  exit "$status"
fi
# Lines "NUMBER:NAME".
cut -d: -f2- "$failed_log" | LC_ALL=C sort -u >"$work/failed"

# Of those, the ones labelled timing: an exact-name pattern, listed first.
regex_escape() { sed 's/[][\\.^$*+?(){}|]/\\&/g'; }
pattern="^($(regex_escape <"$work/failed" | paste -sd'|' -))\$"
ctest --preset "$preset" -N -L "^$label\$" -R "$pattern" </dev/null |
  sed -n 's/^ *Test *#[0-9]*: //p' | LC_ALL=C sort -u >"$work/retried"

count() { grep -c . "$1" || true; }
if [ "$(count "$work/retried")" -eq 0 ]; then
  echo "run-tests: $preset: $(count "$work/failed") tests failed; none is labelled $label, none runs again"
  exit "$status"
fi
echo "run-tests: $preset: $(count "$work/failed") tests failed; once more, labelled $label (bound to real timing):"
sed 's/^/  /' "$work/retried"

# The second run: exactly those tests. The JUnit file tells which passed
# (status="run"); skipped or not run is not passed.
pattern="^($(regex_escape <"$work/retried" | paste -sd'|' -))\$"
set +e
ctest --preset "$preset" -L "^$label\$" -R "$pattern" --output-junit "$work/second.xml" </dev/null
set -e
if [ -f "$work/second.xml" ]; then
  sed -n 's/.*<testcase name="\([^"]*\)".* status="run".*/\1/p' "$work/second.xml" |
    sed 's/&lt;/</g; s/&gt;/>/g; s/&quot;/"/g; s/&apos;/'"'"'/g; s/&amp;/\&/g' | LC_ALL=C sort -u >"$work/passed"
else
  : >"$work/passed"
fi
LC_ALL=C comm -23 "$work/failed" "$work/passed" >"$work/still"

if [ -s "$work/passed" ]; then
  echo "run-tests: $preset: PASSED ONLY ON THE SECOND RUN (their first failure is in the log above):"
  sed 's/^/  /' "$work/passed"
  if [ -n "${SCAN_RETRY_REPORT:-}" ]; then
    sed "s|^|$stage: |" "$work/passed" >>"$SCAN_RETRY_REPORT"
  fi
fi
if [ -s "$work/still" ]; then
  echo "run-tests: $preset: $(count "$work/still") tests FAILED:"
  sed 's/^/  /' "$work/still"
  exit 8
fi
echo "run-tests: $preset: every test passed (some only on the second run, listed above)"
