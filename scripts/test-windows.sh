#!/usr/bin/env bash
# Cross-builds the Windows DLLs, the host and the tests for 32- and 64-bit
# Windows with mingw-w64 and runs them under wine: the unit tests, the
# checks of the modules' export tables, and scanlink.exe against the native
# emulator on a pseudo-terminal that wine sees as a COM port.
#
# Runs without a display and without standard input. Each architecture gets
# a private wine prefix in its build folder (build/windows-x86/wineprefix,
# build/windows-x64/wineprefix), created by the first build and reused.
# Usage: scripts/test-windows.sh [x86|x64]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."

arches=("$@")
if [ "${#arches[@]}" -eq 0 ]; then arches=(x86 x64); fi
for arch in "${arches[@]}"; do
  case "$arch" in
    x86|x64) ;;
    *) echo "usage: $0 [x86|x64]..." >&2; exit 2 ;;
  esac
done

for tool in i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix wine wineboot wineserver; do
  if ! command -v "$tool" >/dev/null; then
    echo "test-windows: $tool is missing; run scripts/install-deps.sh --windows" >&2
    exit 1
  fi
done

# Console programs only: no display, no Mono or Gecko installers, no debug
# chatter.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=
unset WAYLAND_DISPLAY
# Wine turns Windows file names into Unix ones with the locale's character
# set: a UTF-8 locale keeps every name representable.
export LC_ALL=C.UTF-8

seconds() { date +%s; }
report=()

# The end-to-end tests run the native emulator of the dev build.
if [ -f tools/CMakeLists.txt ]; then
  start=$(seconds)
  if [ ! -f build/dev/CMakeCache.txt ]; then
    cmake --preset dev >/dev/null
  fi
  cmake --build --preset dev --target scansim
  report+=("native scansim: $(( $(seconds) - start ))s")
fi

# Stops the wineserver of the prefix in use when the script ends.
current_prefix=""
stop_wineserver() {
  if [ -n "$current_prefix" ]; then
    WINEPREFIX="$current_prefix" wineserver -k 2>/dev/null || true
    current_prefix=""
  fi
}
trap stop_wineserver EXIT

for arch in "${arches[@]}"; do
  preset="windows-$arch"
  if [ "$arch" = x86 ]; then winearch=win32; else winearch=win64; fi
  export WINEPREFIX="$PWD/build/$preset/wineprefix" WINEARCH="$winearch"

  start=$(seconds)
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  built=$(seconds)

  tests/windows/wine_prefix.sh "$WINEPREFIX" "$winearch"
  current_prefix="$WINEPREFIX"
  # One persistent wineserver serves every test program of the run instead
  # of starting afresh for each.
  wineserver -p </dev/null >/dev/null 2>&1
  # The first program of a session also starts wine's services; do that
  # before the tests, whose listing runs under a short time-out.
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  prefixed=$(seconds)

  SCAN_WINE_E2E_REQUIRED=1 ctest --preset "$preset" </dev/null
  stop_wineserver
  tested=$(seconds)
  report+=("$preset: build (with the wine prefix) $(( built - start ))s, wine start $(( prefixed - built ))s, tests $(( tested - prefixed ))s")
done

printf 'test-windows: %s\n' "${report[@]}"
