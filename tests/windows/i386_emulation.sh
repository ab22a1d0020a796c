#!/usr/bin/env bash
# Runs a command in which i386 programs execute through qemu-i386, for a
# machine whose kernel cannot execute them itself.
#
#   i386_emulation.sh COMMAND [ARGUMENT...]   runs COMMAND that way
#   i386_emulation.sh --probe                 exit 0 when it works here
#   i386_emulation.sh --active                exit 0 inside such a command
#
# The handover of i386 programs to qemu-i386 is registered with binfmt_misc
# inside a private user and mount namespace: nothing of the machine's own
# settings changes, and the registration ends with the command. Needs
# Debian's qemu-user, user namespaces, and a kernel whose binfmt_misc can be
# mounted in one (Linux 6.7 and later).
set -euo pipefail

qemu=${SCAN_QEMU_I386:-/usr/bin/qemu-i386}

case "${1:-}" in
  --active)
    [ "${SCAN_I386_EMULATION:-0}" = 1 ] && /lib/ld-linux.so.2 --version >/dev/null 2>&1
    exit
    ;;
  --probe)
    [ -x "$qemu" ] && [ -e /lib/ld-linux.so.2 ] || exit 1
    exec "$0" /lib/ld-linux.so.2 --version >/dev/null 2>&1 </dev/null
    ;;
  "")
    echo "usage: i386_emulation.sh COMMAND [ARGUMENT...] | --probe | --active" >&2
    exit 2
    ;;
esac

# ELF, 32-bit, little-endian, executable or shared object, machine i386.
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
# qemu reserves this much guest address space up front; without it every
# 32-bit wine program takes several times longer to start.
export QEMU_RESERVED_VA=${QEMU_RESERVED_VA:-0x84000000}
export SCAN_I386_EMULATION=1
# The F flag opens qemu-i386 now, so the handover works in any later mount
# namespace too.
exec unshare --user --map-root-user --mount bash -c '
  set -e
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  printf ":scan-i386:M::%s:%s:%s:F" "$1" "$2" "$3" >/proc/sys/fs/binfmt_misc/register
  shift 3
  exec "$@"' i386-emulation "$magic" "$mask" "$qemu" "$@"
