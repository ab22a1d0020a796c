#!/usr/bin/env bash
# cpp-httplib for the Windows cross builds, which Debian does not package for
# mingw-w64 (and whose Linux package installs the split, declarations-only
# header): the single-header httplib.h from Debian's source package, unpacked
# by dpkg-source, so Debian's patches (security fixes included) are applied
# as in the Linux package. apt fetches the source package through a private
# configuration of its own (the machine's sources and lists are not touched)
# and checks it against Debian's signed index; the three files and the
# patched header are pinned by SHA-256 as well, and anything else is refused.
#
#   scripts/fetch-httplib.sh [DEPS_DIR]
#
# Puts httplib.h and its LICENSE into DEPS_DIR/httplib-VERSION (default
# build/_deps, outside git) unless they are there already, and prints that
# folder on standard output (the only thing printed there). The Windows
# builds run it when they are configured; scripts/install-deps.sh --windows
# runs it too.
set -euo pipefail

HTTPLIB_VERSION=0.11.4
DEBIAN_SUITE=bookworm
DEBIAN_VERSION=0.11.4+ds-1+deb12u1
DSC=cpp-httplib_$DEBIAN_VERSION.dsc
DSC_SHA256=a4dde747bbde7cc9fa62cdf50d61140a0eaefb7f1383497ef2d48daf3bf5f9ec
ORIG=cpp-httplib_0.11.4+ds.orig.tar.xz
ORIG_SHA256=8b1a5df569003b6a4f24c68489bbda5c64aec94697bdc9ebba5d79408b2ae7eb
DEBIAN_TARBALL=cpp-httplib_$DEBIAN_VERSION.debian.tar.xz
DEBIAN_TARBALL_SHA256=a0adf8a38610806f6d94ba69839438635e5e6580775e28ff31d6a081e34f1484
# httplib.h once dpkg-source has applied Debian's patches.
HEADER_SHA256=2bcaaeb62b3fee7beed69aa51e14f811f4d0bac3a0c1d6f0f095b02655d80a4e
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg

repo=$(cd "$(dirname "$0")/.." && pwd)
deps=${1:-$repo/build/_deps}
dest=$deps/httplib-$HTTPLIB_VERSION

FETCH_NAME=fetch-httplib
# shellcheck source=scripts/fetch-common.sh
. "$repo/scripts/fetch-common.sh"
if fetch_done "$dest" "$HEADER_SHA256" httplib.h LICENSE; then
  echo "$dest"
  exit 0
fi

for tool in apt-get dpkg-source; do
  if ! command -v "$tool" >/dev/null; then
    echo "fetch-httplib: $tool is missing (scripts/install-deps.sh --windows installs dpkg-dev)" >&2
    exit 1
  fi
done
if [ ! -r "$KEYRING" ]; then
  echo "fetch-httplib: no $KEYRING (Debian's debian-archive-keyring package)" >&2
  exit 1
fi

mkdir -p "$deps"
work=$(mktemp -d "$deps/.httplib-fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "fetch-httplib: cpp-httplib $HTTPLIB_VERSION from Debian's source package $DEBIAN_VERSION" >&2
# apt with a configuration of its own: its sources list, index and cache live
# in the scratch folder. The sandbox user is the caller, as the scratch
# folder is not open to apt's own user.
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$work/download"
echo "deb-src [signed-by=$KEYRING] http://deb.debian.org/debian $DEBIAN_SUITE main" > "$apt_dir/sources.list"
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=$(id -un)"
  -o Acquire::http::Timeout=60
  -qq)
apt-get "${apt_options[@]}" update >&2 || {
  echo "fetch-httplib: apt could not read Debian's $DEBIAN_SUITE index of source packages" >&2
  exit 1
}
(cd "$work/download" && apt-get "${apt_options[@]}" source --download-only "cpp-httplib=$DEBIAN_VERSION" >&2) || {
  echo "fetch-httplib: apt could not fetch cpp-httplib $DEBIAN_VERSION (no longer in $DEBIAN_SUITE? then the pins here want updating)" >&2
  exit 1
}
# Exactly the three pinned files, nothing else.
for f in "$work/download"/*; do
  case "$(basename "$f")" in
    "$DSC") check_sha256 "$f" "$DSC_SHA256" ;;
    "$ORIG") check_sha256 "$f" "$ORIG_SHA256" ;;
    "$DEBIAN_TARBALL") check_sha256 "$f" "$DEBIAN_TARBALL_SHA256" ;;
    *) echo "fetch-httplib: apt gave an unexpected file $(basename "$f"): refused" >&2; exit 1 ;;
  esac
done
for f in "$DSC" "$ORIG" "$DEBIAN_TARBALL"; do
  [ -f "$work/download/$f" ] || { echo "fetch-httplib: apt gave no $f" >&2; exit 1; }
done

# dpkg-source checks the tarballs against the .dsc and applies Debian's
# patches. Its words are shown only when it fails: it warns that it cannot
# check the .dsc's signature, which is the maintainer's, whose keyring is
# not needed (apt has checked the files against the archive's signed index).
dpkg-source -x "$work/download/$DSC" "$work/source" >"$work/dpkg-source.log" 2>&1 || {
  cat "$work/dpkg-source.log" >&2
  echo "fetch-httplib: dpkg-source could not unpack $DSC" >&2
  exit 1
}
check_sha256 "$work/source/httplib.h" "$HEADER_SHA256"
grep -q "^#define CPPHTTPLIB_VERSION \"$HTTPLIB_VERSION\"" "$work/source/httplib.h" || {
  echo "fetch-httplib: $DSC does not hold cpp-httplib $HTTPLIB_VERSION" >&2
  exit 1
}

mkdir "$work/httplib"
cp "$work/source/httplib.h" "$work/source/LICENSE" "$work/httplib/"
echo "$HEADER_SHA256" > "$work/httplib/.complete"

# Into place in one rename; a folder left by an interrupted run goes first,
# and one that another run has just completed is taken as it is.
if [ -e "$dest" ] && ! fetch_done "$dest" "$HEADER_SHA256" httplib.h LICENSE; then rm -rf "$dest"; fi
mv -T "$work/httplib" "$dest" 2>/dev/null || fetch_done "$dest" "$HEADER_SHA256" httplib.h LICENSE || {
  echo "fetch-httplib: cannot put the header into $dest" >&2
  exit 1
}
echo "$dest"
