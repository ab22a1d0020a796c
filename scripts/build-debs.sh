#!/usr/bin/env bash
# Builds the Debian packages with Debian's own tooling: debian/ (debhelper,
# dh with CMake and Ninja, the project's install rules) and
# `dpkg-buildpackage -b -us -uc`, run in a copy of the source tree
# (build/deb/src) so that the tree itself stays clean. The packages
# (libwirelane1, libferrix1, libscanlink-dev, scanlink and the -dbgsym
# packages of the first two and the last), the .buildinfo and the .changes
# land in build/deb; the build's output in build/deb/build.log.
#
# The copy holds the files git tracks and the untracked ones it does not
# ignore, as they are in the working tree (outside git: everything but
# build/). The CMake build folder in the copy (build/deb/src/obj-*) is kept
# from one run to the next (dpkg-buildpackage -nc), so that only what
# changed is compiled again; a changed debian/rules, or a copy in another
# place, starts it afresh. Jobs: DEB_BUILD_OPTIONS when set, else
# parallel=N with N the cores, 4 at most.
#
# Needs debhelper and the Build-Depends of debian/control
# (scripts/install-deps.sh --windows); dpkg-buildpackage names what is
# missing.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/deb
src=$out/src
mkdir -p "$src"

keep_build=0
for cache in "$src"/obj-*/CMakeCache.txt; do
  [ -f "$cache" ] || continue
  if grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD/$src" "$cache" && cmp -s debian/rules "$out/rules.used"; then
    keep_build=1
  fi
done
if [ "$keep_build" = 1 ]; then
  find "$src" -mindepth 1 -maxdepth 1 ! -name 'obj-*' -exec rm -rf {} +
else
  rm -rf "$src" "$out/rules.used"
  mkdir -p "$src"
fi
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo

# The copy keeps the files' times, so that Ninja sees what changed.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do
      if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
    done | tar --null -T - -cf - | tar -xf - -C "$src"
else
  tar --exclude=./build -cf - . | tar -xf - -C "$src"
fi

jobs=$(nproc)
if [ "$jobs" -gt 4 ]; then jobs=4; fi
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=$jobs}"
if ! (cd "$src" && dpkg-buildpackage -b -us -uc -nc) >"$out/build.log" 2>&1; then
  tail -n 60 "$out/build.log" >&2
  echo "build-debs: dpkg-buildpackage failed (its whole output: $out/build.log)" >&2
  exit 1
fi
cp debian/rules "$out/rules.used"
printf '%s\n' "$out"/*.deb
