#!/usr/bin/env bash
# Builds and tries what users install: the install tree (moved elsewhere,
# to show it is relocatable), the Debian packages (scripts/build-debs.sh:
# debhelper and dpkg-buildpackage, in build/deb) checked with lintian (no
# error, no warning), their programs and libraries stripped with the
# debugging information in the -dbgsym packages, and installed with apt-get,
# examples/c built with pkg-config and with find_package and run against
# the installed scansim, the headers' place (include/scanlink) with both
# include forms built by small hosts, the Python binding installed with pip
# (offline) and its tests, the C# example and the C# binding's interruption test
# under mono, and then the packages removed. Then the Python wheels that
# carry the libraries are built and installed offline into every Python
# 3.8+ found (bindings/python/test-wheels.sh; they are left in
# build/release), and scripts/windows-sdk.sh is shown to refuse a missing
# architecture. With the Windows builds present (scripts/test-windows.sh),
# the Windows wheels of each and, with both, the Windows SDK zip are made
# and checked too, and the Windows installer of each is made and tried
# under wine (tests/windows/msi_test.py).
#
# Runs as root (or with sudo) without standard input. Build folders:
# build/release, the release preset's (what scripts/demo.sh built of it is
# kept), set to install under /usr and without the test suite, for the
# install tree and the wheels; build/deb for the packages. Scratch files in
# a temporary folder removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Installed programs must find their libraries on their own.
unset LD_LIBRARY_PATH

seconds() { date +%s; }
report=()
step() { printf '\n== test-packages: %s\n' "$*"; }
scratch=$(mktemp -d)
sims=()
# The Debian packages (scripts/build-debs.sh), as installed.
packages=(libwirelane1 libferrix1 libscanlink-dev scanlink)
installed=0
# Whether installing the scanlink package made the system user scanlink
# (removed again at the end: Debian's packages leave such a user behind).
user_made=0
cleanup() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ "$installed" = 1 ]; then
    $SUDO apt-get purge -y -qq "${packages[@]}" >/dev/null || true
  fi
  if [ "$user_made" = 1 ]; then
    $SUDO deluser --system --quiet scanlink >/dev/null 2>&1 || true
    $SUDO delgroup --system --quiet scanlink >/dev/null 2>&1 || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# A Q580 program file: the device's head format, then patterned bytes.
python3 packaging/q580_program.py "$scratch/program.bin" 30000

# start_sim SCANSIM MODEL NAME [OPTION...]: an emulator linked at
# $scratch/NAME, its store in $scratch/NAME.store.
start_sim() {
  local program=$1 model=$2 name=$3
  shift 3
  rm -rf "$scratch/$name.store"
  "$program" "$model" --store "$scratch/$name.store" --link "$scratch/$name" "$@" </dev/null >/dev/null 2>&1 &
  sims+=("$!")
  for _ in $(seq 200); do [ -e "$scratch/$name" ] && return 0; sleep 0.05; done
  echo "test-packages: scansim did not start" >&2
  return 1
}

# run_example PROGRAM [RUNNER...]: the example's job against a fresh
# emulator; the uploaded copy must hold the program's body.
run_example() {
  local name="port$RANDOM"
  start_sim "${SCANSIM:-scansim}" Q580 "$name"
  rm -f "$scratch/copy.bin"
  "$@" "$scratch/$name" 0 "$scratch/program.bin" "$scratch/copy.bin" </dev/null >"$scratch/example.out" || return 1
  cat "$scratch/example.out"
  grep -qx "model: Q580" "$scratch/example.out" || return 1
  python3 - "$scratch/program.bin" "$scratch/copy.bin" <<'PY'
import sys
program, copy = (open(p, "rb").read() for p in sys.argv[1:])
assert copy[64:len(program)] == program[64:], "the uploaded body differs from the program's"
assert not any(copy[len(program):]), "the region after the program is not zero"
PY
}
# twice COMMAND...: runs it once more after a failure (Ferrix waits 100 ms
# for each reply, which a machine busy with other builds can miss); a
# second failure fails the run.
twice() {
  "$@" && return 0
  echo "test-packages: $* failed; once more" >&2
  "$@"
}
check_example() { twice run_example "$@"; }

# build_examples DIR [VAR=VALUE...]: examples/c built twice under DIR, with
# its Makefile (pkg-config) in DIR/pkg-config and with its CMakeLists.txt
# (find_package) in DIR/cmake.
build_examples() {
  local dir=$1
  shift
  mkdir -p "$dir"
  cp -r examples/c "$dir/pkg-config"
  env "$@" make -s -C "$dir/pkg-config" CFLAGS="-O2 -Wall -Wextra -Werror" >/dev/null
  env "$@" cmake -S examples/c -B "$dir/cmake" -G Ninja -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
  cmake --build "$dir/cmake" >/dev/null
}

# check_header_layout INCLUDEDIR: the headers in INCLUDEDIR/scanlink, none
# of them at the top.
check_header_layout() {
  local dir=$1 h
  for h in scan_api.h wirelane.h ferrix.h; do
    test -f "$dir/scanlink/$h" || { echo "test-packages: $dir/scanlink/$h missing" >&2; return 1; }
    if [ -e "$dir/$h" ]; then echo "test-packages: $dir/$h installed at the top" >&2; return 1; fi
  done
}

# build_include_forms DIR [VAR=VALUE...]: two small hosts, one including
# <ferrix.h> and <wirelane.h> (the form existing hosts use), one
# <scanlink/ferrix.h> and <scanlink/wirelane.h>, each built with pkg-config
# and with find_package under DIR and run: each compares the libraries'
# versions with its headers' macros.
build_include_forms() {
  local dir=$1 form
  shift
  mkdir -p "$dir/src"
  for form in plain scanlink; do
    local prefix=""
    [ "$form" = scanlink ] && prefix="scanlink/"
    cat >"$dir/src/$form.c" <<C
#include <string.h>
#include <${prefix}ferrix.h>
#include <${prefix}wirelane.h>
int main(void) {
    return strcmp(FerrixVersion(), FERRIX_VERSION_STRING) != 0 || strcmp(WirelaneVersion(), WIRELANE_VERSION_STRING) != 0;
}
C
    # shellcheck disable=SC2046
    env "$@" sh -c 'cc -std=c11 -Wall -Wextra -Werror $(pkg-config --cflags ferrix wirelane) "$1" -o "$2" $(pkg-config --libs ferrix wirelane)' \
      sh "$dir/src/$form.c" "$dir/$form-pkg-config"
  done
  cat >"$dir/src/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.16)
project(include_forms LANGUAGES C)
find_package(Wirelane 1 REQUIRED)
find_package(Ferrix 1 REQUIRED)
foreach(form plain scanlink)
  add_executable(${form}-cmake ${form}.c)
  target_link_libraries(${form}-cmake PRIVATE Ferrix::ferrix Wirelane::wirelane)
endforeach()
CM
  env "$@" cmake -S "$dir/src" -B "$dir/cmake" -G Ninja -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
  cmake --build "$dir/cmake" >/dev/null
  for program in "$dir"/plain-pkg-config "$dir"/scanlink-pkg-config "$dir"/cmake/plain-cmake "$dir"/cmake/scanlink-cmake; do
    env "$@" "$program" || { echo "test-packages: $program: the libraries' versions differ from the headers'" >&2; return 1; }
  done
}

start=$(seconds)
step "build (release, installed under /usr)"
cmake --preset release -DCMAKE_INSTALL_PREFIX=/usr -DSCAN_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j2
report+=("build: $(( $(seconds) - start ))s")

start=$(seconds)
step "install tree, moved after install"
cmake --install build/release --prefix "$scratch/stage" >/dev/null
mv "$scratch/stage" "$scratch/moved"
moved="$scratch/moved"
libdir=$(dirname "$(find "$moved" -name wirelane.pc)")/..
test -L "$libdir/libwirelane.so" && test -L "$libdir/libwirelane.so.1" && test -L "$libdir/libferrix.so.1"
readelf -d "$libdir/libferrix.so.1" | grep -q 'SONAME.*\[libferrix\.so\.1\]'
twice "$moved/bin/scanlink" --sim Q580 detect </dev/null
build_examples "$scratch/moved-examples" PKG_CONFIG_PATH="$libdir/pkgconfig" CMAKE_PREFIX_PATH="$moved"
check_header_layout "$moved/include"
build_include_forms "$scratch/moved-forms" PKG_CONFIG_PATH="$libdir/pkgconfig" CMAKE_PREFIX_PATH="$moved" \
  LD_LIBRARY_PATH="$libdir"
for example in "$scratch"/moved-examples/*/scan_example; do
  SCANSIM="$moved/bin/scansim" LD_LIBRARY_PATH="$libdir" check_example "$example"
done
report+=("install tree: $(( $(seconds) - start ))s")

start=$(seconds)
step "Debian packages (scripts/build-debs.sh: debhelper, dpkg-buildpackage) and lintian"
scripts/build-debs.sh
debs=build/deb
version=$(sed -n 's/^project(scanlink VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
changelog_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [ "$changelog_version" != "$version" ]; then
  echo "test-packages: debian/changelog says $changelog_version, the project (CMakeLists.txt) $version" >&2
  exit 1
fi
deb() { echo "$debs/${1}_${version}_$(dpkg --print-architecture).deb"; }
for package in "${packages[@]}" libwirelane1-dbgsym libferrix1-dbgsym scanlink-dbgsym; do
  test -f "$(deb "$package")" || { echo "test-packages: no $(deb "$package")" >&2; exit 1; }
done
for package in "${packages[@]}"; do
  echo "$package: $(dpkg-deb -f "$(deb "$package")" Description | head -n 1); depends: $(dpkg-deb -f "$(deb "$package")" Depends)"
done
# Every warning and error fails; a tag that must stay is overridden, with
# its reason, in debian/PACKAGE.lintian-overrides.
lintian --fail-on error,warning --tag-display-limit 0 "$debs"/scanlink_"${version}"_*.changes
for package in libscanlink-dev scanlink; do
  for lib in libferrix1 libwirelane1; do
    dpkg-deb -f "$(deb $package)" Depends | grep -q "$lib (= $version)" ||
      { echo "test-packages: $package does not depend on $lib (= $version)" >&2; exit 1; }
  done
done
for lib in ferrix wirelane; do
  dpkg-deb -f "$(deb lib${lib}1)" Depends | grep -q 'libstdc++6'
  dpkg-deb --ctrl-tarfile "$(deb lib${lib}1)" | tar -xO ./shlibs | grep -qx "lib$lib 1 lib${lib}1 (>= $version)"
  dpkg-deb --ctrl-tarfile "$(deb lib${lib}1)" | tar -xO ./symbols | grep -qx "lib$lib.so.1 lib${lib}1 #MINVER#"
done
# Each program and library is stripped, and its debugging information is
# in the -dbgsym package of its package, under its build id.
for package in libwirelane1 libferrix1 scanlink; do
  rm -rf "$scratch/unpacked"
  dpkg-deb -x "$(deb $package)" "$scratch/unpacked"
  dpkg-deb -c "$(deb $package-dbgsym)" >"$scratch/dbgsym.list"
  elves=0
  while IFS= read -r -d '' file; do
    file -b "$file" | grep -q '^ELF' || continue
    elves=$((elves + 1))
    if readelf -S "$file" | grep -q '\.symtab'; then
      echo "test-packages: $package: ${file#"$scratch/unpacked"} is not stripped" >&2
      exit 1
    fi
    id=$(readelf -n "$file" | sed -n 's/^ *Build ID: *//p')
    grep -q " \./usr/lib/debug/\.build-id/${id:0:2}/${id:2}\.debug$" "$scratch/dbgsym.list" ||
      { echo "test-packages: $package-dbgsym lacks the debugging information of ${file#"$scratch/unpacked"}" >&2; exit 1; }
  done < <(find "$scratch/unpacked" -type f -print0)
  [ "$elves" -gt 0 ]
  # Each package's copyright file is the project's.
  grep -q '^Upstream-Name: scanlink$' "$scratch/unpacked/usr/share/doc/$package/copyright"
done
# The tools' copyright file also names cpp-httplib, whose inline code they
# carry (the last package unpacked above is scanlink). SQLite is not
# carried (its shared library is used), so its notice is not needed; a
# build that linked it in would need it.
grep -q '^Files: httplib.h$' "$scratch/unpacked/usr/share/doc/scanlink/copyright"
readelf -d "$scratch/unpacked/usr/bin/scanlink" | grep -q 'NEEDED.*\[libsqlite3\.so\.0\]' ||
  { echo "test-packages: scanlink carries SQLite: debian/scanlink.copyright needs its notice" >&2; exit 1; }
# The station's files from packaging/linux, each where the system looks.
dpkg-deb -c "$(deb scanlink)" >"$scratch/scanlink.list"
for file in usr/lib/udev/rules.d/61-scanlink.rules usr/lib/systemd/system/scanlink-station.service \
            usr/lib/sysusers.d/scanlink.conf etc/scanlink/station.toml etc/scanlink/labels.toml etc/scanlink/jobs/; do
  grep -q " \./$file$" "$scratch/scanlink.list" ||
    { echo "test-packages: scanlink lacks /$file" >&2; exit 1; }
done
cmp <(dpkg-deb --fsys-tarfile "$(deb scanlink)" | tar -xO ./usr/lib/udev/rules.d/61-scanlink.rules) packaging/linux/61-scanlink.rules
station_unit=0
if grep -q ' \./usr/lib/systemd/system/scanlink-station\.service$' "$scratch/scanlink.list"; then
  station_unit=1
  # dh_installsystemd --no-enable --no-start: the unit is known to
  # deb-systemd-helper, but nothing enables or starts it.
  dpkg-deb --ctrl-tarfile "$(deb scanlink)" | tar -xO ./postinst >"$scratch/postinst"
  grep -q "deb-systemd-helper debian-installed 'scanlink-station.service'" "$scratch/postinst"
  if grep -q 'deb-systemd-invoke' "$scratch/postinst"; then
    echo "test-packages: the scanlink package starts scanlink-station.service" >&2
    exit 1
  fi
fi

getent passwd scanlink >/dev/null || user_made=1
files=()
for package in "${packages[@]}"; do files+=("./$(deb "$package")"); done
$SUDO apt-get install -y -qq "${files[@]}" >/dev/null
installed=1
# The station's system user, in its own group (shared with the operators
# who read the token) and in dialout; its service not enabled.
[ "$(id -gn scanlink)" = scanlink ] || { echo "test-packages: the scanlink user's group is not scanlink" >&2; exit 1; }
id -Gn scanlink | tr ' ' '\n' | grep -qx dialout || { echo "test-packages: the scanlink user is not in group dialout" >&2; exit 1; }
[ "$(id -u scanlink)" -lt 1000 ] || { echo "test-packages: the scanlink user is not a system user" >&2; exit 1; }
if [ "$station_unit" = 1 ] && compgen -G '/etc/systemd/system/*.wants/scanlink-station.service' >/dev/null; then
  echo "test-packages: installing scanlink enabled scanlink-station.service" >&2
  exit 1
fi
if grep -Eqs '^path-exclude[[:space:]=]+/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
  # A slim image: dpkg leaves manual pages out, but the package has them.
  grep -q 'usr/share/man/man1/scanlink\.1\.gz' "$scratch/scanlink.list"
  report+=("man scanlink after install: SKIPPED (dpkg excludes manual pages on this machine)")
else
  man -w scanlink >/dev/null && man -w scansim >/dev/null
  MANWIDTH=80 man scanlink >"$scratch/man.txt" 2>/dev/null
  grep -q '^SCANLINK(1)' "$scratch/man.txt" && grep -q 'clock set' "$scratch/man.txt"
fi
twice scanlink --sim Q580 detect </dev/null

build_examples "$scratch/examples"
check_header_layout /usr/include
dpkg-deb -c "$(deb libscanlink-dev)" | grep -q ' \./usr/include/scanlink/scan_api\.h$'
if dpkg-deb -c "$(deb libscanlink-dev)" | grep -Eq ' \./usr/include/[^/]+\.h$'; then
  echo "test-packages: libscanlink-dev has a header at the top of /usr/include" >&2
  exit 1
fi
build_include_forms "$scratch/forms"
# A package of a host built against libscanlink-dev depends on the
# libraries' packages, through their symbols files.
mkdir -p "$scratch/host-package/debian/host/usr/bin"
printf 'Source: host\n\nPackage: host\nArchitecture: any\n' >"$scratch/host-package/debian/control"
cp "$scratch/forms/plain-pkg-config" "$scratch/host-package/debian/host/usr/bin/host"
host_depends=$(cd "$scratch/host-package" && dpkg-shlibdeps -O debian/host/usr/bin/host)
for lib in libferrix1 libwirelane1; do
  grep -q "$lib (>= $version)" <<<"$host_depends" ||
    { echo "test-packages: a host built against libscanlink-dev gets $host_depends" >&2; exit 1; }
done
for example in "$scratch"/examples/*/scan_example; do
  check_example "$example"
done
report+=("packages and C example: $(( $(seconds) - start ))s")

start=$(seconds)
step "Python binding (pip, offline) and its tests"
if /usr/bin/python3 -c 'import ensurepip, pytest' 2>/dev/null; then
  /usr/bin/python3 -m venv --system-site-packages "$scratch/venv"
  # From a copy: the build writes its folders beside the sources.
  cp -r "$root/bindings/python" "$scratch/python"
  rm -rf "$scratch/python/build" "$scratch"/python/*.egg-info
  "$scratch/venv/bin/pip" install -q --no-index --no-build-isolation "$scratch/python"
  (cd "$scratch" && "$scratch/venv/bin/python" -m pytest -q -p no:cacheprovider "$root/bindings/python/tests")
  report+=("python: $(( $(seconds) - start ))s")
else
  report+=("python: SKIPPED (python3-venv or python3-pytest missing; scripts/install-deps.sh --windows installs them)")
fi

start=$(seconds)
step "C# example and the C# binding's interruption test under mono"
# cs_interruptions: bindings/dotnet/tests/InterruptionTest.cs against an
# emulator that answers every program block 2 ms late, so that each of the
# test's five transfers (not only the first of each kind) lasts about two
# seconds: the abort has to land while the last download is still going.
cs_interruptions() {
  local name="port$RANDOM"
  start_sim "${SCANSIM:-scansim}" Q580 "$name" --fault 'WriteData#*:delay=2' --fault 'ReadData#*:delay=2'
  rm -rf "$scratch/cs/run"
  mkdir -p "$scratch/cs/run"
  timeout 600 mono "$scratch/cs/InterruptionTest.exe" "$scratch/$name" "$scratch/$name.store" "$scratch/program.bin" \
    "$scratch/cs/run" </dev/null
}
if command -v mcs >/dev/null && command -v mono >/dev/null; then
  mkdir -p "$scratch/cs"
  mcs -nologo -warnaserror -target:library -out:"$scratch/cs/Scanlink.dll" bindings/dotnet/Scanlink.cs
  cp bindings/dotnet/Scanlink.dll.config "$scratch/cs/"
  mcs -nologo -warnaserror -r:"$scratch/cs/Scanlink.dll" -out:"$scratch/cs/Example.exe" examples/csharp/Example.cs
  check_example mono "$scratch/cs/Example.exe"
  mcs -nologo -warnaserror -r:"$scratch/cs/Scanlink.dll" -out:"$scratch/cs/InterruptionTest.exe" \
    bindings/dotnet/tests/InterruptionTest.cs
  twice cs_interruptions
  report+=("mono: $(( $(seconds) - start ))s")
else
  report+=("mono: SKIPPED (mcs or mono missing; scripts/install-deps.sh --windows installs them)")
fi

$SUDO apt-get purge -y -qq "${packages[@]}" >/dev/null
installed=0
test ! -e /usr/bin/scanlink
test ! -e /usr/include/scanlink/ferrix.h

# Both Windows builds, or none of the Windows steps.
windows_builds=0
if [ -f build/windows-x86/bin/Ferrix.dll ] && [ -f build/windows-x64/bin/Ferrix.dll ]; then
  windows_builds=1
fi

start=$(seconds)
step "Python wheels carrying the libraries (offline, every Python 3.8+, no LD_LIBRARY_PATH)"
# After the packages are gone: nothing but the wheel can provide the libraries.
windows_wheels=()
for arch in x86 x64; do
  if [ -f "build/windows-$arch/bin/Ferrix.dll" ]; then
    windows_wheels+=(--windows "$arch=build/windows-$arch/bin")
  else
    report+=("windows $arch wheel: SKIPPED (no build/windows-$arch: scripts/test-windows.sh)")
  fi
done
bindings/python/test-wheels.sh --libraries "$libdir" --scansim "$moved/bin/scansim" --out "$scratch/wheels" \
  "${windows_wheels[@]}"
rm -f build/release/scanlink-*.whl
cp "$scratch"/wheels/dist/*.whl build/release/
report+=("python wheels: $(( $(seconds) - start ))s ($(cd build/release && echo scanlink-*.whl))")

start=$(seconds)
step "Windows SDK"
packaging/windows/sdk-refusal-test.sh
if [ "$windows_builds" = 1 ]; then
  scripts/windows-sdk.sh
  report+=("windows sdk: $(( $(seconds) - start ))s")
else
  report+=("windows sdk: refuses a missing architecture; the SDK itself SKIPPED (needs build/windows-x86 and build/windows-x64: scripts/test-windows.sh)")
fi

# The installers for Windows users (scripts/windows-msi.sh), each installed,
# upgraded and uninstalled under wine in a private prefix of its own
# (tests/windows/msi_test.py; some 30 s each), against the emulator of the
# install tree. x86 where this machine executes i386 programs itself.
step "Windows installers under wine"
for arch in x64 x86; do
  start=$(seconds)
  if [ ! -f "build/windows-$arch/bin/scanlink.exe" ]; then
    report+=("windows $arch installer: SKIPPED (no build/windows-$arch: scripts/test-windows.sh)")
    continue
  fi
  rc=0
  python3 tests/windows/msi_test.py "$arch" "$moved/bin/scansim" </dev/null || rc=$?
  case $rc in
    0) report+=("windows $arch installer: $(( $(seconds) - start ))s (build/msi)") ;;
    77)
      scripts/windows-msi.sh "$arch"
      report+=("windows $arch installer: built, its test SKIPPED (wine cannot run $arch programs natively here)")
      ;;
    *) echo "test-packages: the $arch installer's test failed" >&2; exit 1 ;;
  esac
done

printf 'test-packages: %s\n' "${report[@]}"
