#!/usr/bin/env bash
# scripts/windows-sdk.sh refuses to make an SDK that lacks an architecture:
# for each case below (stand-in files in a scratch build folder) it exits
# 1, names exactly the missing files, and leaves build/sdk as it was.
set -euo pipefail
cd "$(dirname "$0")/../.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
all="x86/Wirelane.dll x86/Ferrix.dll x86/scanlink.exe x64/Wirelane.dll x64/Ferrix.dll x64/scanlink.exe"

# case NAME PRESENT...: the files present (ARCH/FILE); every other one of
# $all must be reported missing.
failures=0
check() {
  local name=$1
  shift
  local builds=$scratch/$RANDOM
  for file in "$@"; do
    mkdir -p "$builds/windows-${file%%/*}/bin"
    echo stand-in >"$builds/windows-${file%%/*}/bin/${file#*/}"
  done
  local before after rc=0
  before=$(find build/sdk -printf '%p %s %T@\n' 2>/dev/null | sort || true)
  SCAN_WINDOWS_BUILDS=$builds scripts/windows-sdk.sh >"$scratch/out" 2>"$scratch/err" </dev/null || rc=$?
  after=$(find build/sdk -printf '%p %s %T@\n' 2>/dev/null | sort || true)
  local problems=()
  [ "$rc" = 1 ] || problems+=("exit $rc, not 1")
  grep -q "needs both architectures" "$scratch/err" || problems+=("no message saying both architectures are needed")
  for file in $all; do
    local present=0
    for p in "$@"; do [ "$p" = "$file" ] && present=1; done
    local line="${file%%/*}: $builds/windows-${file%%/*}/bin/${file#*/}"
    if [ "$present" = 0 ]; then
      grep -qF "$line" "$scratch/err" || problems+=("$file not reported missing")
    else
      grep -qF "$line" "$scratch/err" && problems+=("$file reported missing although present")
    fi
  done
  [ "$before" = "$after" ] || problems+=("build/sdk changed")
  if [ "${#problems[@]}" -eq 0 ]; then
    echo "sdk-refusal-test: $name: refused"
  else
    failures=$((failures + 1))
    local joined
    joined=$(printf '%s; ' "${problems[@]}")
    echo "sdk-refusal-test: $name: FAILED: ${joined%; }" >&2
    sed 's/^/  | /' "$scratch/err" >&2
  fi
}

check "no build"
check "x64 only" x64/Wirelane.dll x64/Ferrix.dll x64/scanlink.exe
check "x86 only" x86/Wirelane.dll x86/Ferrix.dll x86/scanlink.exe
check "x86 without scanlink.exe" x86/Wirelane.dll x86/Ferrix.dll x64/Wirelane.dll x64/Ferrix.dll x64/scanlink.exe
check "x64 without Ferrix.dll" x86/Wirelane.dll x86/Ferrix.dll x86/scanlink.exe x64/Wirelane.dll x64/scanlink.exe
[ "$failures" = 0 ]
