#!/usr/bin/env bash
# axe-core for the accessibility audit of the browser tests of scanlink ui
# (tests/ui/test_browser.py): the version pinned in tests/ui/axe/package.json
# and package-lock.json (with its integrity hash), installed by `npm ci`
# into DEPS_DIR/axe (default build/_deps, outside git). Nothing is fetched
# when the tests run: they read DEPS_DIR/axe/node_modules/axe-core/axe.min.js.
#
#   scripts/fetch-axe.sh [DEPS_DIR]
#
# Prints the folder of axe.min.js on standard output (the only thing printed
# there). scripts/install-deps.sh --windows runs it, with the browser tests'
# other packages.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
deps=${1:-$repo/build/_deps}
dest=$deps/axe
source=$repo/tests/ui/axe
script=$dest/node_modules/axe-core/axe.min.js

# Installed already from the same lock file: nothing to do.
if [ -f "$script" ] && cmp -s "$source/package-lock.json" "$dest/package-lock.json"; then
  dirname "$script"
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "fetch-axe: npm is missing (scripts/install-deps.sh --windows installs it)" >&2
  exit 1
fi
mkdir -p "$dest"
cp "$source/package.json" "$source/package-lock.json" "$dest/"
echo "fetch-axe: axe-core from npm into $dest" >&2
# A cache of its own, so that nothing of the user's npm set-up is touched;
# no install scripts.
(cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --silent --cache "$dest/.npm-cache" >/dev/null)
rm -rf "$dest/.npm-cache"
[ -f "$script" ] || { echo "fetch-axe: npm ci gave no $script" >&2; exit 1; }
dirname "$script"
