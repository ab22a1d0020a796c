#!/usr/bin/env bash
# Runs one Windows program of the cross builds under wine: the test
# programs (CMAKE_CROSSCOMPILING_EMULATOR) and the end-to-end host.
#
#   wine_run.sh x86|x64 PROGRAM [ARGUMENT...]
#   wine_run.sh x86|x64 --mode     prints how programs of ARCH run here
#
# Modes (tests/windows/wine_mode.sh decides them):
#   x64        the 64-bit loader, /usr/lib/wine/wine64, in a win64 prefix;
#   x86        this machine executes i386 programs: the 32-bit loader in a
#              win32 prefix;
#   x86-qemu   it does not: the 32-bit loader runs through qemu-i386 in a
#              private user namespace (tests/windows/i386_emulation.sh), in
#              a win64 prefix holding the 32-bit system files;
#   none       wine cannot run ARCH here (exit 77, the tests' skip code).
#
# WINEPREFIX names the prefix (the presets set it in the build folder). It
# is made ready on first use (tests/windows/wine_prefix.sh), under a lock so
# that parallel tests wait for one set-up.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
arch=${1:?usage: wine_run.sh x86|x64 PROGRAM [ARGUMENT...]}
shift

mode=${SCAN_WINE_MODE:-$("$here/wine_mode.sh" "$arch")}
if [ "${1:-}" = --mode ]; then
  echo "$mode"
  exit 0
fi
[ $# -ge 1 ] || { echo "usage: wine_run.sh x86|x64 PROGRAM [ARGUMENT...]" >&2; exit 2; }

case "$mode" in
  x64) loader=/usr/lib/wine/wine64 winearch=win64 ;;
  x86) loader=/usr/lib/wine/wine winearch=win32 ;;
  x86-qemu)
    loader=/usr/lib/wine/wine winearch=win64
    # Outside the emulation namespace: enter one and come back here.
    if ! "$here/i386_emulation.sh" --active; then
      exec "$here/i386_emulation.sh" "$0" "$arch" "$@"
    fi
    ;;
  *)
    echo "wine_run: $arch Windows programs cannot run on this machine ($mode)" >&2
    exit 77
    ;;
esac

: "${WINEPREFIX:?wine_run: set WINEPREFIX (the windows presets do)}"
export WINEPREFIX WINEARCH=$winearch SCAN_WINE_MODE=$mode
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=} DISPLAY=
unset WAYLAND_DISPLAY
# Wine turns Windows file names into Unix ones with the locale's character
# set: a UTF-8 locale keeps every name representable.
export LC_ALL=${LC_ALL:-C.UTF-8}

if ! "$here/wine_prefix.sh" --ready "$WINEPREFIX" "$winearch"; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    "$here/wine_prefix.sh" "$WINEPREFIX" "$winearch" >&2
  ) 9>"$WINEPREFIX.lock"
fi
exec "$loader" "$@"
