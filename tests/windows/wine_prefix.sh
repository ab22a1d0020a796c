#!/usr/bin/env bash
# Prepares the private wine prefix of a Windows test run: creates it when it
# is missing (or of the other architecture), with no display and no Mono or
# Gecko installers, and registers the COM ports of the end-to-end tests.
#
# Each port COMn is registered under HKLM\Software\Wine\Ports as
# PREFIX/ports/comn, a path where the emulator later places a link to its
# pseudo-terminal. Wine's mount manager reads that key when the prefix
# starts: it makes the dosdevices/comn link, the device that QueryDosDeviceW
# finds, and the HARDWARE\DEVICEMAP\SERIALCOMM entry. Call this while no
# wine program runs in the prefix (it restarts the prefix's wineserver when
# it registers ports).
#
# A win64 prefix is made with the 64-bit loader, a win32 one with the 32-bit
# loader. Inside tests/windows/i386_emulation.sh a win64 prefix must also
# hold the 32-bit system files, which wineboot installs there: it then runs
# the 32-bit programs (a win32 prefix hangs in its set-up under emulation).
#
# Usage: wine_prefix.sh [--ready] PREFIX win32|win64 [PORT_NUMBER...]
#   (default ports: 5 6; --ready: only tell, by the exit code, whether the
#   prefix is ready)
set -euo pipefail

check_only=0
if [ "${1:-}" = --ready ]; then check_only=1; shift; fi
prefix=$1 arch=$2
shift 2
ports=("$@")
if [ "${#ports[@]}" -eq 0 ]; then ports=(5 6); fi

case "$arch" in
  win32) wine=/usr/lib/wine/wine ;;
  win64) wine=/usr/lib/wine/wine64 ;;
  *) echo "wine_prefix: unknown architecture $arch" >&2; exit 2 ;;
esac
wineserver=/usr/lib/wine/wineserver
# 32-bit programs in a 64-bit prefix need its 32-bit system files.
need_wow64=0
if [ "$arch" = win64 ] && [ "${SCAN_I386_EMULATION:-0}" = 1 ]; then need_wow64=1; fi

registered() { [ "$(readlink "$prefix/dosdevices/com$1" 2>/dev/null)" = "$prefix/ports/com$1" ]; }
usable() {
  [ -f "$prefix/system.reg" ] && grep -q "^#arch=$arch\$" "$prefix/system.reg" &&
    { [ "$need_wow64" = 0 ] || [ -f "$prefix/drive_c/windows/syswow64/kernel32.dll" ]; }
}
missing=()
for n in "${ports[@]}"; do
  registered "$n" || missing+=("$n")
done
if [ "$check_only" = 1 ]; then
  usable && [ "${#missing[@]}" -eq 0 ]
  exit
fi

export WINEPREFIX="$prefix" WINEARCH="$arch"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY= LC_ALL=C.UTF-8
unset WAYLAND_DISPLAY

if [ -f "$prefix/system.reg" ] && ! usable; then
  echo "wine_prefix: $prefix is not a $arch prefix for these programs; making it afresh"
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$prefix"
  missing=("${ports[@]}")
fi
if [ ! -f "$prefix/system.reg" ]; then
  echo "wine_prefix: creating the $arch prefix $prefix"
  mkdir -p "$prefix"
  "$wine" wineboot -i </dev/null >/dev/null 2>&1
  "$wineserver" -w
fi

mkdir -p "$prefix/ports"
if [ "${#missing[@]}" -gt 0 ]; then
  for n in "${missing[@]}"; do
    "$wine" reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /d "$prefix/ports/com$n" /f </dev/null >/dev/null 2>&1
  done
  # The mount manager takes the ports up when the prefix starts again.
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w
  "$wine" reg query 'HKLM\Software\Wine\Ports' </dev/null >/dev/null 2>&1
  "$wineserver" -w
  for n in "${missing[@]}"; do
    if ! registered "$n"; then
      echo "wine_prefix: COM$n did not appear in $prefix/dosdevices" >&2
      exit 1
    fi
  done
  echo "wine_prefix: registered COM ${missing[*]} in $prefix"
fi
