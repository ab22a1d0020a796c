#!/usr/bin/env bash
# Builds scanlink's wheels that carry the libraries and tries them offline:
#   - the Linux wheel (py3-none-linux_x86_64, libwirelane.so.1 and
#     libferrix.so.1 inside the package) is installed with pip --no-index
#     into a fresh venv of every Python 3.8+ found (PATH, /usr/bin, pyenv),
#     and each runs tests/wheel_check.py against scansim with no
#     LD_LIBRARY_PATH; an interpreter that has pytest also runs the
#     binding's tests against the installed wheel; then pip installs the
#     sources into the same venv (a pure wheel, no setuptools or wheel);
#   - the Windows wheels (win32 from the x86 build, win_amd64 from the x64
#     build, each given with --windows ARCH=DIR) are checked for their
#     layout, tags, RECORD and the DLLs' architecture, and installed by pip
#     for their platform into a target folder.
#
# usage: test-wheels.sh --libraries DIR --scansim PROGRAM --out DIR [--windows x86|x64=DIR]...
#   DIR of --libraries holds libwirelane.so.1 and libferrix.so.1; a Windows
#   DIR holds Wirelane.dll and Ferrix.dll (a build's bin folder).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
libraries="" scansim="" out="" windows=()
while [ $# -gt 0 ]; do
  case $1 in
    --libraries) libraries=$2; shift 2 ;;
    --scansim) scansim=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --windows) windows+=("$2"); shift 2 ;;
    *) echo "usage: $0 --libraries DIR --scansim PROGRAM --out DIR [--windows x86|x64=DIR]..." >&2; exit 2 ;;
  esac
done
[ -n "$libraries" ] && [ -n "$scansim" ] && [ -n "$out" ] || { echo "test-wheels: --libraries, --scansim and --out are needed" >&2; exit 2; }
unset LD_LIBRARY_PATH PYTHONPATH
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 PIP_ROOT_USER_ACTION=ignore PYTHONDONTWRITEBYTECODE=1
builder=$here/backend/scanlink_wheel.py
check=$here/tests/wheel_check.py
rm -rf "$out"
mkdir -p "$out/dist"
report=()
sims=()
stop_sims() { for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap stop_sims EXIT

# ---- Windows wheels: contents, and pip's install for their platform.
for entry in "${windows[@]}"; do
  arch=${entry%%=*} dir=${entry#*=}
  case $arch in x86) platform=win32 ;; x64) platform=win_amd64 ;; *) echo "test-wheels: --windows $entry: x86 or x64" >&2; exit 2 ;; esac
  wheel=$out/dist/$(basename "$(python3 "$builder" --libraries "$dir" --platform "$platform" -o "$out/dist")")
  python3 "$check" contents "$wheel" "$platform"
  # The other architecture's DLLs are refused.
  other=win_amd64; [ "$platform" = win_amd64 ] && other=win32
  if python3 "$builder" --libraries "$dir" --platform "$other" -o "$out/refused" 2>"$out/refused.err"; then
    echo "test-wheels: a $other wheel was made from the $arch DLLs" >&2; exit 1
  fi
  grep -q "not built for $other" "$out/refused.err"
  # The DLLs need nothing beyond Windows' own DLLs and each other.
  if command -v objdump >/dev/null; then
    for dll in Wirelane Ferrix; do
      imports=$(objdump -p "$dir/$dll.dll" | awk '/DLL Name:/{print $3}' | tr '[:upper:]' '[:lower:]' |
                grep -vxE 'kernel32\.dll|user32\.dll|msvcrt\.dll|advapi32\.dll|ws2_32\.dll|api-ms-win-.*\.dll|wirelane\.dll|ferrix\.dll' || true)
      [ -z "$imports" ] || { echo "test-wheels: $arch $dll.dll imports DLLs the wheel lacks: $imports" >&2; exit 1; }
    done
  fi
  if ! python3 -m pip --version >/dev/null 2>&1; then
    report+=("$(basename "$wheel"): contents, tag and DLL architecture checked; pip's install SKIPPED (python3 has no pip)")
    continue
  fi
  python3 -m pip install -q --no-index --no-deps --only-binary=:all: --platform "$platform" \
    --target "$out/target-$arch" "$wheel"
  python3 - "$wheel" "$out/target-$arch" <<'PY' || { echo "test-wheels: pip's $platform install differs from the wheel" >&2; exit 1; }
import os, sys, zipfile
wheel, target = sys.argv[1:]
with zipfile.ZipFile(wheel) as z:
    for name in ("scanlink/__init__.py", "scanlink/Wirelane.dll", "scanlink/Ferrix.dll"):
        with open(os.path.join(target, name), "rb") as f:
            assert f.read() == z.read(name), name
PY
  report+=("$(basename "$wheel"): contents, tag and DLL architecture checked; pip installs it for $platform")
done

# ---- The Linux wheel in every interpreter.
wheel=$out/dist/$(basename "$(python3 "$builder" --libraries "$libraries" --platform linux_x86_64 -o "$out/dist")")
python3 "$check" contents "$wheel" linux_x86_64

# Interpreters: on PATH, Debian's, and pyenv's; each real one once.
candidates=()
for name in python3 python3.8 python3.9 python3.10 python3.11 python3.12 python3.13 python3.14; do
  while read -r found; do candidates+=("$found"); done < <(type -ap "$name" 2>/dev/null || true)
done
candidates+=(/usr/bin/python3 "${PYENV_ROOT:-$HOME/.pyenv}"/versions/*/bin/python3)
declare -A seen=()
interpreters=()
for candidate in "${candidates[@]}"; do
  [ -x "$candidate" ] || continue
  real=$("$candidate" -c 'import os, sys; print(os.path.realpath(sys.executable)) if sys.version_info >= (3, 8) else None' 2>/dev/null) || continue
  [ -x "$real" ] && [ -z "${seen[$real]:-}" ] || continue
  seen[$real]=1
  interpreters+=("$real")
done
[ "${#interpreters[@]}" -gt 0 ] || { echo "test-wheels: no Python 3.8+ found" >&2; exit 1; }

# start_sim NAME: a Q580 emulator linked at $out/NAME.
start_sim() {
  rm -rf "${out:?}/$1.store" "${out:?}/$1"
  "$scansim" Q580 --store "$out/$1.store" --link "$out/$1" </dev/null >/dev/null 2>&1 &
  sims+=("$!")
  for _ in $(seq 200); do [ -e "$out/$1" ] && return 0; sleep 0.05; done
  echo "test-wheels: scansim did not start" >&2
  return 1
}

n=0
for python in "${interpreters[@]}"; do
  n=$((n + 1))
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  if ! "$python" -c 'import venv, ensurepip' 2>/dev/null; then
    report+=("Python $version ($python): SKIPPED (no venv or ensurepip)")
    continue
  fi
  # With pytest at hand, the venv sees it (and nothing named scanlink).
  system_site=()
  has_pytest=0
  if (cd "$out" && "$python" -c 'import pytest' 2>/dev/null); then system_site=(--system-site-packages); has_pytest=1; fi
  if (cd "$out" && "$python" -c 'import scanlink' 2>/dev/null); then system_site=(); has_pytest=0; fi
  venv=$out/venv-$n
  "$python" -m venv "${system_site[@]}" "$venv"
  (cd "$out" && "$venv/bin/python" -m pip install -q --no-index --no-deps "$wheel")
  scratch=$out/scratch-$n
  mkdir -p "$scratch"
  ok=0
  for attempt in 1 2; do  # once more after a failure: a busy machine can miss a 50 ms reply window
    start_sim "sim-$n-$attempt"
    if (cd "$scratch" && "$venv/bin/python" "$check" run "$out/sim-$n-$attempt" "$scratch"); then ok=1; break; fi
  done
  [ "$ok" = 1 ] || { echo "test-wheels: the wheel does not work in Python $version ($python)" >&2; exit 1; }
  if [ "$has_pytest" = 1 ]; then
    (cd "$scratch" && SCANSIM=$scansim "$venv/bin/python" -m pytest -q -p no:cacheprovider "$here/tests") || {
      echo "test-wheels: the binding's tests failed in Python $version; once more" >&2
      (cd "$scratch" && SCANSIM=$scansim "$venv/bin/python" -m pytest -q -p no:cacheprovider "$here/tests")
    }
    report+=("Python $version ($python): the wheel installed offline; detect, write and read; the binding's tests passed")
  else
    report+=("Python $version ($python): the wheel installed offline; detect, write and read (no pytest here)")
  fi
  # From the sources too, offline and without setuptools or wheel: a pure wheel.
  rm -rf "$out/source"
  cp -r "$here" "$out/source"
  (cd "$out" && "$venv/bin/python" -m pip install -q --no-index --no-build-isolation --force-reinstall "$out/source")
  tag=$("$venv/bin/python" -c 'import glob, sys; print(open(glob.glob(sys.prefix + "/lib/python*/site-packages/scanlink-*.dist-info/WHEEL")[0]).read())' | sed -n 's/^Tag: //p')
  [ "$tag" = py3-none-any ] || { echo "test-wheels: the source install in Python $version gave tag '$tag'" >&2; exit 1; }
  report[-1]+="; pip installs the sources too"
  rm -rf "$venv"
done
printf 'test-wheels: %s\n' "${report[@]}"
