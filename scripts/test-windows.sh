#!/usr/bin/env bash
# Cross-builds the Windows DLLs, the host and the tests for 32- and 64-bit
# Windows with mingw-w64 and runs them under wine: the unit tests, the
# checks of the modules' export and import tables, and scanlink.exe against
# the native emulator on a pseudo-terminal that wine sees as a COM port.
#
# Building needs mingw-w64 only. How the tests run depends on the machine
# (tests/windows/wine_mode.sh):
#   x64  the 64-bit wine loader, wherever wine64 is installed;
#   x86  natively where the machine executes i386 programs; otherwise through
#        qemu-i386 registered in a private user namespace (each test program
#        then runs once with all its cases, as program starts are slow);
#        where neither works, the table checks run and the rest is reported
#        as skipped.
# Runs without a display and without standard input. Each architecture gets
# a private wine prefix in its build folder (build/windows-x86/wineprefix,
# build/windows-x64/wineprefix), made by the first test run and reused.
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

for tool in i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix; do
  if ! command -v "$tool" >/dev/null; then
    echo "test-windows: $tool is missing; run scripts/install-deps.sh --windows" >&2
    exit 1
  fi
done

# Console programs only: no display, no Mono or Gecko installers, no debug
# chatter; a UTF-8 locale, through which wine maps file names.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY= LC_ALL=C.UTF-8
unset WAYLAND_DISPLAY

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

for arch in "${arches[@]}"; do
  preset="windows-$arch"
  reason_file=$(mktemp)
  mode=$(tests/windows/wine_mode.sh "$arch" 2>"$reason_file") || true
  reason=$(cat "$reason_file"); rm -f "$reason_file"
  per_program=OFF
  if [ "$mode" = x86-qemu ] || [ "$mode" = none ]; then per_program=ON; fi
  export WINEPREFIX="$PWD/build/$preset/wineprefix"

  start=$(seconds)
  cmake --preset "$preset" -DSCAN_TESTS_PER_PROGRAM=$per_program >/dev/null
  cmake --build --preset "$preset"
  built=$(seconds)

  case "$mode" in
    x64|x86)
      tests/windows/wine_ctest.sh "$preset" "$arch" "$mode"
      ;;
    x86-qemu)
      echo "test-windows: $arch under wine through qemu-i386 (this machine cannot execute 32-bit programs)"
      tests/windows/i386_emulation.sh tests/windows/wine_ctest.sh "$preset" "$arch" "$mode"
      ;;
    *)
      # The export and import tables are checked on every machine; the
      # programs cannot run here.
      ctest --preset "$preset" -R '^windows\.(exports|imports)\.' </dev/null
      total=$(ctest --preset "$preset" -N | sed -n 's/^Total Tests: //p')
      checked=$(ctest --preset "$preset" -N -R '^windows\.(exports|imports)\.' | sed -n 's/^Total Tests: //p')
      if [ "$arch" = x86 ]; then
        echo "x86 under wine: SKIPPED (this machine cannot execute 32-bit programs)"
      else
        echo "x64 under wine: SKIPPED (no 64-bit wine on this machine)"
      fi
      echo "test-windows: $preset: $checked table checks passed, $(( total - checked )) tests skipped (${reason#wine_mode: })"
      report+=("$preset: $(( total - checked )) tests SKIPPED")
      ;;
  esac
  tested=$(seconds)
  report+=("$preset ($mode): build $(( built - start ))s, tests $(( tested - built ))s")
done

printf 'test-windows: %s\n' "${report[@]}"
