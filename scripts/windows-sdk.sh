#!/usr/bin/env bash
# Makes the Windows SDK zip for host programmers from the Windows builds
# (build/windows-x86, build/windows-x64: scripts/test-windows.sh or
# `cmake --build --preset windows-x64 --target wirelane ferrix scanlink`),
# then checks it:
#   - the public headers, in include/scanlink (none at the top of include/),
#     compile as C and C++ in the MSVC dialect (clang) for both
#     architectures, with the 32-bit exports __stdcall, included as
#     "ferrix.h" (include/scanlink on the path) and as <scanlink/ferrix.h>
#     (include/ on the path);
#   - the MSVC import libraries (llvm-dlltool) name exactly the DLLs' plain
#     exports, as _Name@N on x86, and a program linked with them by lld-link
#     imports exactly those plain names;
#   - examples/c links against the mingw import libraries, imports only the
#     DLLs' exports, and (x64, with wine) runs against the emulator.
# Both architectures must be built: without either, it says which files
# are missing and exits 1, changing nothing. A run this machine cannot do
# is reported as SKIPPED. SCAN_WINDOWS_BUILDS names the folder holding
# windows-x86 and windows-x64 (default: build).
#
# Output: build/sdk/scanlink-sdk-VERSION-windows.zip holding include/scanlink/,
# examples/, README.md and per architecture x86|x64/bin (DLLs, scanlink.exe)
# and x86|x64/lib (Wirelane.lib, Ferrix.lib, libWirelane.dll.a,
# libFerrix.dll.a, Wirelane.def, Ferrix.def).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
builds=${SCAN_WINDOWS_BUILDS:-build}

# An SDK for one architecture would leave the other's host programs without
# libraries: both builds, or no SDK.
missing=()
for arch in x86 x64; do
  for file in Wirelane.dll Ferrix.dll scanlink.exe; do
    [ -f "$builds/windows-$arch/bin/$file" ] || missing+=("$arch: $builds/windows-$arch/bin/$file")
  done
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "windows-sdk: the SDK needs both architectures (x86 and x64); missing:" >&2
  printf 'windows-sdk:   %s\n' "${missing[@]}" >&2
  echo "windows-sdk: build them with scripts/test-windows.sh (or cmake --build --preset windows-x86 and windows-x64)" >&2
  exit 1
fi

for tool in llvm-dlltool llvm-nm llvm-objdump clang lld-link zip; do
  command -v "$tool" >/dev/null || { echo "windows-sdk: $tool is missing; run scripts/install-deps.sh --windows" >&2; exit 1; }
done

version=$(sed -n 's/^project(scanlink VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=scanlink-sdk-$version-windows
out=$root/build/sdk
stage=$out/$name
rm -rf "$stage" "$out/$name.zip" "$out/check"
mkdir -p "$stage/include/scanlink" "$stage/examples" "$out/check"
cp common/include/scan_api.h link/include/wirelane.h transfer/include/ferrix.h "$stage/include/scanlink/"
headers=$stage/include/scanlink
mkdir -p "$stage/examples/c"
cp examples/c/scan_example.c "$stage/examples/c/"
cp -r examples/csharp "$stage/examples/"
cp bindings/dotnet/Scanlink.cs "$stage/examples/csharp/"
cp packaging/windows/README.md "$stage/README.md"
report=()
fail() { echo "windows-sdk: $*" >&2; exit 1; }

# The export names of a module-definition file, one a line, sorted.
def_names() { sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*$/\1/p' "$1" | grep -vx EXPORTS | sort; }
# The export names of a DLL.
dll_exports() {
  llvm-objdump -p "$1" | awk '/^Export Table:/{t=1} t && /^[[:space:]]+[0-9]+[[:space:]]+0x[0-9a-f]+[[:space:]]+[A-Za-z_]/{print $3}' | sort
}
# The names a program imports from one DLL.
imports_from() {
  llvm-objdump -p "$1" | awk -v dll="$2" '/DLL Name:/{t = ($3 == dll)} t && /^[[:space:]]+[0-9]+[[:space:]]+[A-Za-z_]/{print $2}' | sort
}

for arch in x86 x64; do
  build=$builds/windows-$arch
  if [ "$arch" = x86 ]; then
    machine=i386 triplet=i686-w64-mingw32 target=i686-pc-windows-msvc prefix=_
  else
    machine=i386:x86-64 triplet=x86_64-w64-mingw32 target=x86_64-pc-windows-msvc prefix=
  fi
  bin=$stage/$arch/bin lib=$stage/$arch/lib check=$out/check/$arch
  mkdir -p "$bin" "$lib" "$check"
  cp "$build/bin/Wirelane.dll" "$build/bin/Ferrix.dll" "$build/bin/scanlink.exe" "$bin/"

  # Defined symbols of the objects the DLLs are made of: on x86 each
  # __stdcall export appears as _Name@N, N its arguments' size in bytes.
  find "$build/link" "$build/transfer" "$build/common" -name '*.obj' -print0 |
    xargs -0 llvm-nm --defined-only 2>/dev/null | awk '$2 == "T" {print $3}' | sort -u >"$check/symbols"

  for dll in Wirelane Ferrix; do
    case $dll in Wirelane) def=link/Wirelane.def ;; Ferrix) def=transfer/Ferrix.def ;; esac
    def_names "$def" >"$check/$dll.names"
    dll_exports "$bin/$dll.dll" >"$check/$dll.exports"
    diff -u "$check/$dll.names" "$check/$dll.exports" || fail "$arch $dll.dll does not export exactly $def"

    # The import library's .def: on x86 Name@N with -k, so that MSVC's
    # _Name@N references bind to the plain exported names.
    { echo "LIBRARY $dll.dll"; echo "EXPORTS"; } >"$lib/$dll.def"
    while read -r export; do
      if [ "$arch" = x86 ]; then
        decorated=$(grep -E "^_${export}@[0-9]+\$" "$check/symbols" || true)
        [ "$(printf '%s' "$decorated" | grep -c .)" = 1 ] || fail "x86: no single __stdcall symbol for $export ($decorated)"
        echo "    ${decorated#_}" >>"$lib/$dll.def"
      else
        echo "    $export" >>"$lib/$dll.def"
      fi
    done <"$check/$dll.names"
    # MSVC's import library (llvm-dlltool writes the short import format,
    # which GNU nm cannot read: llvm-nm reads it) and mingw's (GNU dlltool;
    # the linker's own --out-implib library lacks the _Name@N symbols that
    # 32-bit callers reference).
    kill_at=()
    [ "$arch" = x86 ] && kill_at=(-k)
    llvm-dlltool -m "$machine" "${kill_at[@]}" -D "$dll.dll" -d "$lib/$dll.def" -l "$lib/$dll.lib"
    "$triplet-dlltool" "${kill_at[@]}" -D "$dll.dll" -d "$lib/$dll.def" -l "$lib/lib$dll.dll.a"

    # Its symbols: the thunk and the __imp_ pointer of each export, with the
    # decoration the MSVC linker looks for (besides the import descriptors).
    llvm-nm "$lib/$dll.lib" 2>/dev/null | awk 'NF >= 2 && $(NF-1) ~ /^[TDI]$/ {print $NF}' |
      grep -v -e '^__IMPORT_DESCRIPTOR_' -e '^__NULL_IMPORT_DESCRIPTOR$' -e '_NULL_THUNK_DATA$' |
      sort -u >"$check/$dll.lib.symbols"
    : >"$check/$dll.lib.expected"
    while read -r entry; do
      [[ "$entry" =~ ^[A-Za-z_] ]] || continue
      [ "$entry" = EXPORTS ] && continue
      case "$entry" in LIBRARY*) continue ;; esac
      printf '%s%s\n__imp_%s%s\n' "$prefix" "$entry" "$prefix" "$entry" >>"$check/$dll.lib.expected"
    done < <(sed 's/^[[:space:]]*//' "$lib/$dll.def")
    sort -u -o "$check/$dll.lib.expected" "$check/$dll.lib.expected"
    diff -u "$check/$dll.lib.expected" "$check/$dll.lib.symbols" || fail "$arch $dll.lib symbols"
  done

  # The headers in the MSVC dialect, as C and as C++ (mingw-w64's C library
  # and libstdc++ headers stand in for the MSVC ones; libstdc++ wants the
  # __STRICT_ANSI__ that -std=c++20 gives under g++).
  cxx=$(ls -d /usr/lib/gcc/$triplet/*-posix/include/c++ | head -n 1)
  for lang in "c -std=c11" "c++ -std=c++20 -D__STRICT_ANSI__"; do
    set -- $lang
    clang --target="$target" -fms-compatibility -fms-extensions -fsyntax-only -Wall -Wextra -Werror -x "$@" \
      -isystem "$cxx" -isystem "$cxx/$triplet" -isystem /usr/share/mingw-w64/include \
      -I "$headers" packaging/windows/header_probe.c || fail "$arch headers as $1 (MSVC dialect)"
    # The other form: <scanlink/...> with include/ on the path.
    sed 's|^#include "\(.*\)"|#include <scanlink/\1>|' packaging/windows/header_probe.c >"$check/scanlink_form_probe.c"
    grep -q '^#include <scanlink/ferrix.h>' "$check/scanlink_form_probe.c" || fail "the <scanlink/...> probe was not made"
    clang --target="$target" -fms-compatibility -fms-extensions -fsyntax-only -Wall -Wextra -Werror -x "$@" \
      -isystem "$cxx" -isystem "$cxx/$triplet" -isystem /usr/share/mingw-w64/include \
      -I "$stage/include" "$check/scanlink_form_probe.c" ||
      fail "$arch headers as $1 included as <scanlink/...> (MSVC dialect)"
  done

  # An MSVC-style program linked by lld-link against the .lib files imports
  # exactly the DLLs' plain export names.
  {
    echo '#include "ferrix.h"'
    echo '#include "wirelane.h"'
    echo 'void* volatile sink;'
    echo 'int start(void) {'
    cat "$check/Wirelane.names" "$check/Ferrix.names" | sort -u | sed 's/.*/    sink = (void*)\&&;/'
    echo '    return 0;'
    echo '}'
  } >"$check/import_probe.c"
  clang --target="$target" -fms-compatibility -c -O0 -std=c11 -isystem /usr/share/mingw-w64/include \
    -I "$headers" "$check/import_probe.c" -o "$check/import_probe.obj"
  lld-link -nologo -entry:start -subsystem:console -nodefaultlib -out:"$check/import_probe.exe" \
    "$check/import_probe.obj" "$lib/Wirelane.lib" "$lib/Ferrix.lib"
  for dll in Wirelane Ferrix; do
    imports_from "$check/import_probe.exe" "$dll.dll" >"$check/$dll.msvc-imports"
    [ -s "$check/$dll.msvc-imports" ] || fail "$arch: the MSVC-linked probe imports nothing from $dll.dll"
    comm -23 "$check/$dll.msvc-imports" "$check/$dll.exports" | grep . && fail "$arch: MSVC imports not exported by $dll.dll"
  done
  # Every export is imported from exactly one of the two DLLs.
  cat "$check/Wirelane.msvc-imports" "$check/Ferrix.msvc-imports" | sort -u >"$check/all.msvc-imports"
  cat "$check/Wirelane.names" "$check/Ferrix.names" | sort -u | diff -u - "$check/all.msvc-imports" ||
    fail "$arch: the MSVC-linked probe does not import every export"

  # examples/c with mingw against the .dll.a import libraries.
  "$triplet-gcc" -std=c11 -O2 -Wall -Wextra -Werror -I "$headers" examples/c/scan_example.c \
    -L "$lib" -lFerrix -lWirelane -o "$check/scan_example.exe"
  for dll in Wirelane Ferrix; do
    imports_from "$check/scan_example.exe" "$dll.dll" >"$check/$dll.mingw-imports"
    [ -s "$check/$dll.mingw-imports" ] || fail "$arch: the example imports nothing from $dll.dll"
    comm -23 "$check/$dll.mingw-imports" "$check/$dll.exports" | grep . && fail "$arch: example imports not exported by $dll.dll"
  done
  report+=("$arch: headers, import libraries and example link: passed")

  # The example under wine against the emulator (64-bit only: wine64 runs
  # without the 32-bit loader, which this machine may lack).
  if [ "$arch" = x86 ]; then
    if /lib/ld-linux.so.2 --version >/dev/null 2>&1 && command -v wine >/dev/null; then
      report+=("x86 example under wine: SKIPPED (run by hand; this script runs x64 only)")
    else
      report+=("x86 example under wine: SKIPPED (this machine cannot run 32-bit programs)")
    fi
    continue
  fi
  wine64=/usr/lib/wine/wine64
  scansim=build/dev/bin/scansim
  if [ ! -x "$wine64" ] || [ ! -x "$scansim" ]; then
    report+=("x64 example under wine: SKIPPED (needs $wine64 and $scansim)")
    continue
  fi
  export WINEPREFIX=$out/wineprefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY= LC_ALL=C.UTF-8
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    "$wine64" wineboot -i </dev/null >/dev/null 2>&1
  fi
  run=$check/run
  rm -rf "$run"
  mkdir -p "$run"
  cp "$bin/Wirelane.dll" "$bin/Ferrix.dll" "$check/scan_example.exe" "$run/"
  python3 packaging/q580_program.py "$run/program.bin" 20000
  # COM9 of the prefix is a link to the emulator's terminal. One run more
  # after a failure: Ferrix waits 100 ms for each reply, which a busy
  # machine can miss.
  port=$run/com9
  for attempt in 1 2; do
    rm -rf "$run/store" "$run/copy.bin"
    "$scansim" Q580 --store "$run/store" --link "$port" </dev/null >/dev/null 2>&1 &
    sim=$!
    for _ in $(seq 200); do [ -e "$port" ] && break; sleep 0.05; done
    ln -sfn "$port" "$WINEPREFIX/dosdevices/com9"
    rc=0
    (cd "$run" && timeout 300 "$wine64" scan_example.exe COM9 0 program.bin copy.bin </dev/null >out.txt 2>err.txt) || rc=$?
    kill "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    cat "$run/out.txt"
    [ "$rc" = 0 ] && break
    cat "$run/err.txt" >&2
    [ "$attempt" = 1 ] && echo "windows-sdk: the example under wine exited with $rc; once more" >&2
  done
  [ "$rc" = 0 ] || fail "x64 example under wine exited with $rc"
  grep -q "model: Q580" "$run/out.txt" || fail "x64 example under wine: no model detected"
  python3 - "$run/program.bin" "$run/copy.bin" <<'PY' || fail "x64 example under wine: the upload differs"
import sys
program, copy = (open(p, "rb").read() for p in sys.argv[1:])
assert copy[64:len(program)] == program[64:]
assert not any(copy[len(program):])
PY
  report+=("x64 example under wine against scansim: passed")
done

[ -d "$stage/x86/bin" ] && [ -d "$stage/x64/bin" ] || fail "the SDK lacks an architecture"
for h in scan_api.h wirelane.h ferrix.h; do
  [ -f "$headers/$h" ] || fail "the SDK lacks include/scanlink/$h"
  [ ! -e "$stage/include/$h" ] || fail "the SDK has $h at the top of include/"
done
(cd "$out" && zip -qr "$name.zip" "$name")
echo "windows-sdk: $out/$name.zip"
printf 'windows-sdk: %s\n' "${report[@]}"
