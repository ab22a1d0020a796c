#!/usr/bin/env bash
# scanlink.exe takes file names from the command line in UTF-16 (wmain),
# never through the ANSI code page: under wine, whose ANSI code page here is
# 1252 (not UTF-8), a name in Cyrillic and Chinese still names its file.
# `write` checks its PC file before it looks at the port, so no device is
# needed: a name that arrived changed would be refused as "no such file".
#
# Usage: wine_names.sh SCANLINK_EXE WORK_DIR
# Environment: WINE (default /usr/lib/wine/wine64), WINEPREFIX (default: a
# private prefix in WORK_DIR). Exit 77 (skipped) when wine cannot run.
set -euo pipefail

scanlink=$1 work=$2
wine=${WINE:-/usr/lib/wine/wine64}
[ -x "$wine" ] || command -v "$wine" >/dev/null || { echo "wine_names: no wine ($wine)" >&2; exit 77; }
mkdir -p "$work"
export WINEPREFIX=${WINEPREFIX:-$work/prefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
export LC_ALL=C.UTF-8  # wine then maps file names as UTF-8; its ANSI code page stays 1252
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 300 "$wine" wineboot -i >/dev/null 2>&1 || { echo "wine_names: no usable wine prefix" >&2; exit 77; }
fi
name='данные-数据-café.dat'
cd "$work"
rm -f -- *.dat
printf 'x' >"$name"
win_path="Z:$(pwd | tr / '\\')\\$name"

set +e
timeout 120 "$wine" "$scanlink" --port COM250 --model Q580 write 1 "$win_path" >out.txt 2>err.txt
code=$?
set -e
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
