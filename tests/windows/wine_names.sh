#!/usr/bin/env bash
# scanlink.exe takes file names from the command line in UTF-16 (wmain),
# never through the ANSI code page: under wine, whose ANSI code page here is
# 1252 (not UTF-8), a name in Cyrillic and Chinese still names its file.
# `write` checks its PC file before it looks at the port, so no device is
# needed: a name that arrived changed would be refused as "no such file".
#
# Usage: wine_names.sh SCANLINK_EXE WORK_DIR RUNNER...
# RUNNER is the command that runs a Windows program (wine_run.sh ARCH), which
# exits 77 (skipped) when wine cannot run it here.
set -euo pipefail

scanlink=$1 work=$2
shift 2
runner=("$@")
if [ "${#runner[@]}" -eq 0 ]; then
  echo "wine_names: no runner given (wine_run.sh ARCH)" >&2
  exit 2
fi
mkdir -p "$work"
export LC_ALL=C.UTF-8  # wine then maps file names as UTF-8; its ANSI code page stays 1252
name='данные-数据-café.dat'
cd "$work"
rm -f -- *.dat
printf 'x' >"$name"
win_path="Z:$(pwd | tr / '\\')\\$name"

set +e
timeout 300 "${runner[@]}" "$scanlink" --port COM250 --model Q580 write 1 "$win_path" >out.txt 2>err.txt
code=$?
set -e
[ "$code" = 77 ] && exit 77
cat err.txt >&2
if grep -q "no such file" err.txt; then
  echo "wine_names: scanlink did not find '$name' (exit $code): the name arrived changed" >&2
  exit 1
fi
if [ "$code" = 0 ]; then
  echo "wine_names: a write to a port that does not exist succeeded" >&2
  exit 1
fi
echo "wine_names: '$name' reached scanlink unchanged (it then failed on the missing port, exit $code)"
