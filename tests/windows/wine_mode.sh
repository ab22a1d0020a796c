#!/usr/bin/env bash
# Prints how Windows programs of one architecture run under wine on this
# machine: x64, x86 (i386 programs execute natively), x86-qemu (through
# i386_emulation.sh), or none, followed by the reason on standard error.
#   wine_mode.sh x86|x64
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

case "${1:-}" in
  x64)
    if [ -x /usr/lib/wine/wine64 ]; then echo x64; else
      echo "wine_mode: no 64-bit wine (/usr/lib/wine/wine64)" >&2; echo none; fi
    ;;
  x86)
    if [ ! -x /usr/lib/wine/wine ]; then
      echo "wine_mode: no 32-bit wine (/usr/lib/wine/wine, package wine32:i386)" >&2; echo none
    elif [ "${SCAN_I386_EMULATION:-0}" = 1 ]; then
      echo x86-qemu
    elif /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
      echo x86
    elif [ -x /usr/lib/wine/wine64 ] && "$here/i386_emulation.sh" --probe; then
      echo x86-qemu
    else
      echo "wine_mode: this machine cannot execute 32-bit programs, natively or through qemu-i386" >&2
      echo none
    fi
    ;;
  *)
    echo "usage: wine_mode.sh x86|x64" >&2
    exit 2
    ;;
esac
