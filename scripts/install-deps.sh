#!/usr/bin/env bash
# Installs what the build needs on a Debian machine (run as root, or with
# sudo available). Without arguments: the native toolchain and libraries.
# --windows: also mingw-w64 and wine (64- and 32-bit) for the Windows DLLs,
# and qemu-user, through which 32-bit wine runs on machines that cannot
# execute 32-bit programs themselves; and what the packaging tests use: mono
# for the C# example, and LLVM's tools (clang, llvm-dlltool, lld) and zip
# for the Windows SDK; msitools and wixl for the Windows installers; QEMU
# and busybox for the virtual machine rig; and Chromium with Selenium, and
# Firefox ESR, for the browser tests of scanlink ui, and Prometheus, which
# scrapes its metrics in a test.
set -euo pipefail

want_windows=0
for arg in "$@"; do
  case "$arg" in
    --windows) want_windows=1 ;;
    *) echo "usage: $0 [--windows]" >&2; exit 2 ;;
  esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

packages=(cmake ninja-build g++ make libgtest-dev libgmock-dev googletest libcli11-dev nlohmann-json3-dev libtomlplusplus-dev libssl-dev libsqlite3-dev libpq-dev python3)
# scanlink ui: cpp-httplib, found through pkg-config.
packages+=(pkg-config libcpp-httplib-dev)
# docs/reference: the HTML reference of the public headers.
packages+=(doxygen)
# tests/station: systemd-analyze checks the station's unit, udevadm its
# udev rules (where it has `udevadm verify`), pytest runs them.
packages+=(systemd udev python3-pytest)
if [ "$want_windows" = 1 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  packages+=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 wine32:i386 qemu-user)
  # scripts/test-packages.sh: the Debian packages (scripts/build-debs.sh:
  # dpkg-buildpackage with debhelper; checked with lintian), the Python
  # binding, the C# example and the Windows SDK.
  packages+=(dpkg-dev build-essential debhelper lintian file pkg-config man-db python3-setuptools python3-venv python3-pip python3-pytest)
  packages+=(mono-mcs mono-runtime clang llvm lld zip)
  # scripts/windows-msi.sh: the installers, made by wixl (Debian puts it in
  # a package of its own beside msitools' msibuild and msiinfo).
  packages+=(msitools wixl)
  # scripts/fuzz.sh: clang's libFuzzer and sanitizer runtimes.
  packages+=(libclang-rt-dev)
  # scripts/fetch-sqlite.sh: SQLite's source for the Windows builds comes
  # through npm (any npm will do; Debian's when there is none).
  command -v npm >/dev/null || packages+=(npm)
  # tests/vm/rig.py: a QEMU guest with busybox, whose kernel the rig takes
  # from Debian's linux-image-amd64 (downloaded and unpacked, never installed).
  packages+=(qemu-system-x86 busybox-static)
  # tests/history/central_history_test.py: a PostgreSQL server of its own.
  packages+=(postgresql)
  # tests/ui: the pages in headless Chromium through Selenium.
  packages+=(python3-selenium chromium chromium-driver)
  # tests/ui/test_firefox.py: the pages in headless Firefox, over Marionette
  # (Debian has no geckodriver; tests/ui/marionette.py speaks it instead).
  packages+=(firefox-esr)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# tests/ui/test_metrics.py: a Prometheus server that scrapes scanlink ui's
# metrics, started by the test itself (/usr/bin/prometheus with a
# configuration and a store of its own). The package's system service is
# kept from starting as it installs (policy-rc.d), and left disabled where
# systemd runs; its recommended node exporter, another service, is left out.
if [ "$want_windows" = 1 ] && ! dpkg-query -W -f='${Status}' prometheus 2>/dev/null | grep -q "install ok installed"; then
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    own_policy=1
  fi
  [ "${#missing[@]}" -gt 0 ] || $SUDO apt-get update -qq
  status=0
  $SUDO apt-get install -y -qq --no-install-recommends prometheus >/dev/null || status=$?
  if [ "$own_policy" = 1 ]; then $SUDO rm -f "$policy"; fi
  [ "$status" = 0 ] || exit "$status"
  if [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now prometheus >/dev/null 2>&1 || true
  fi
fi

if [ "$want_windows" = 1 ]; then
  "$(dirname "$0")/fetch-sqlite.sh" >/dev/null
  # cpp-httplib's single header from Debian's source package (scanlink ui).
  "$(dirname "$0")/fetch-httplib.sh" >/dev/null
  # axe-core, pinned, for the accessibility audit of the browser tests.
  "$(dirname "$0")/fetch-axe.sh" >/dev/null
fi
