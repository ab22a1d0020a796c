#!/usr/bin/env bash
# Runs the test cases whose checks depend on the user once more as an
# unprivileged user, so that both of their branches are tested on every run
# (scripts/test-all.sh runs the suites as root):
#   Upload.AWriteOnlyFileIsLeftAlone         root reads every file: skipped as root
#   Upload.AReadOnlyFileLeavesNoBackupBehind root writes it anyway: the failed write only here
#   PortReason.NoPermissionNamesTheDevicesGroup
#                                            root may hand the device to any group; a user
#                                            only to its own ("although ... in the group")
#   HistoryStore.AReadOnlyFileIsRefusedForWritingAndReadAsItIs
#   History.AStoreThatCannotBeWrittenIsAWarningAndTheWorkGoesOn
#                                            root writes a read-only history file anyway
# Each must run and pass here: a case that skips counts as a failure.
#
#   scripts/test-unprivileged.sh [BUILD_DIR]   (default build/dev, built)
#
# The test programs and the libraries beside them are copied to a private
# folder under /tmp readable by the user (uid and gid $SCAN_TEST_UID, default
# 65534, nobody), whose temporary files go to a folder of its own there.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/dev}
uid=${SCAN_TEST_UID:-65534}
cases=(
  "transfer_tests Upload.AWriteOnlyFileIsLeftAlone:Upload.AReadOnlyFileLeavesNoBackupBehind"
  "e2e_tests PortReason.NoPermissionNamesTheDevicesGroup"
  "scanlink_unit_tests HistoryStore.AReadOnlyFileIsRefusedForWritingAndReadAsItIs"
  "history_e2e_tests History.AStoreThatCannotBeWrittenIsAWarningAndTheWorkGoesOn"
)

if [ "$(id -u)" -ne 0 ]; then
  echo "test-unprivileged: SKIPPED: not root; the suites already ran these cases as uid $(id -u)"
  exit 0
fi
if ! command -v setpriv >/dev/null; then
  echo "test-unprivileged: setpriv is missing (util-linux)" >&2
  exit 1
fi

work=$(mktemp -d /tmp/scan-unprivileged-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/tmp"
# Programs and shared libraries (their run paths name the build folder, which
# the user may not reach: LD_LIBRARY_PATH names the copies).
cp -a "$build/bin/." "$work/bin/"
chmod -R a+rX "$work/bin"
chmod 0755 "$work"
chown "$uid:$uid" "$work/tmp"

status=0
for entry in "${cases[@]}"; do
  program=${entry%% *} filter=${entry#* }
  if [ ! -x "$work/bin/$program" ]; then
    echo "test-unprivileged: $build/bin/$program is missing (build $build first)" >&2
    exit 1
  fi
  expected=$(tr ':' '\n' <<<"$filter" | grep -c .)
  log="$work/$program.log"
  echo "test-unprivileged: $program as uid $uid: $filter"
  set +e
  (cd "$work/tmp" &&
    setpriv --reuid="$uid" --regid="$uid" --clear-groups --reset-env \
      env TMPDIR="$work/tmp" HOME="$work/tmp" LD_LIBRARY_PATH="$work/bin" \
      "$work/bin/$program" --gtest_filter="$filter" --gtest_color=no) </dev/null >"$log" 2>&1
  result=$?
  set -e
  passed=$(grep -c '^\[       OK \]' "$log" || true)
  # The summary lists each skipped case once more; count the run lines only.
  skipped=$(grep -cE '^\[  SKIPPED \] [A-Za-z0-9_]+\.[A-Za-z0-9_]+ \(' "$log" || true)
  if [ "$result" -ne 0 ] || [ "$passed" -ne "$expected" ] || [ "$skipped" -ne 0 ]; then
    cat "$log"
    echo "test-unprivileged: $program: FAILED (exit $result, $passed of $expected cases passed, $skipped skipped)" >&2
    status=1
  else
    echo "test-unprivileged: $program: $passed of $expected cases passed as uid $uid"
  fi
done
exit "$status"
