#!/usr/bin/env bash
# Builds the programs of this folder for Windows (mingw-w64, as the
# project's cross builds do: static runtime, -O2) and runs them the way the
# tests run: through tests/windows/wine_run.sh ARCH. Shows that a skipped or
# failed GoogleTest case ends a 32-bit program under qemu-i386 without any
# of the project's code, and that a plain program breaks the same way once a
# second thread exists and the main thread raises the exception of
# OutputDebugStringA; and that eight idle threads waiting with time-outs
# break it too (idle_threads.cpp).
#
#   tests/windows/qemu_repro/run.sh [x86|x64]   (default x86)
#
# WINEPREFIX defaults to a prefix of its own in build/windows-ARCH, made on
# first use (a minute or two through qemu-i386); each program has 300 s.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
arch=${1:-x86}
case "$arch" in
  x86) triplet=i686-w64-mingw32 ;;
  x64) triplet=x86_64-w64-mingw32 ;;
  *) echo "usage: $0 [x86|x64]" >&2; exit 2 ;;
esac
export WINEPREFIX=${WINEPREFIX:-$root/build/windows-$arch/repro-wineprefix}
# Through qemu-i386, everything runs in one emulation namespace, the
# wineserver too (as wine_ctest.sh does).
if [ "$arch" = x86 ] && ! "$root/tests/windows/i386_emulation.sh" --active &&
   [ "$("$root/tests/windows/wine_mode.sh" x86 2>/dev/null)" = x86-qemu ]; then
  exec "$root/tests/windows/i386_emulation.sh" "$0" "$@"
fi
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY= LC_ALL=C.UTF-8
# glibc reports "stack smashing detected" on the terminal unless told otherwise.
export LIBC_FATAL_STDERR_=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gtest=/usr/src/googletest/googletest
cxx=(${triplet}-g++-posix -std=c++20 -O2 -I$gtest/include)
set -e
"${cxx[@]}" -I$gtest -c $gtest/src/gtest-all.cc -o "$work/gtest-all.o"
"${cxx[@]}" -c $gtest/src/gtest_main.cc -o "$work/gtest_main.o"
"${cxx[@]}" -Wall -Wextra "$here/skip_case.cpp" "$work/gtest-all.o" "$work/gtest_main.o" \
  -static-libgcc -static-libstdc++ -static -o "$work/skip_case.exe"
${triplet}-gcc-posix -O2 -Wall -Wextra "$here/second_thread.c" -o "$work/second_thread.exe"
"${cxx[@]}" -Wall -Wextra "$here/idle_threads.cpp" -static-libgcc -static-libstdc++ -static -o "$work/idle_threads.exe"
set +e

cd "$work"
# One wineserver for all the runs, its output off the pipes (a server that a
# crashed program started would keep them open); stopped at the end.
timeout 600 "$root/tests/windows/wine_run.sh" "$arch" cmd /c exit </dev/null >/dev/null 2>&1
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
trap '/usr/lib/wine/wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
run() {
  echo "== $arch: $*"
  timeout 300 "$root/tests/windows/wine_run.sh" "$arch" "$@" </dev/null >"$work/out" 2>&1
  local status=$?
  grep -avE '^$|^\[-' "$work/out" | tail -n 8
  echo "== exit $status"
}
run "$work/skip_case.exe" --gtest_filter=Minimal.Passes
run "$work/skip_case.exe" --gtest_filter=Minimal.PassesUnderATrace
run "$work/skip_case.exe" --gtest_filter=Minimal.Skips
run "$work/skip_case.exe" --gtest_filter=Minimal.Fails
run "$work/second_thread.exe"
run "$work/second_thread.exe" thread
run "$work/second_thread.exe" debug-string
run "$work/second_thread.exe" thread debug-string
run "$work/skip_case.exe"   # all cases in one start
run "$work/idle_threads.exe"
