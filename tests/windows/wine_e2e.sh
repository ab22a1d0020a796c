#!/usr/bin/env bash
# scanlink.exe with Wirelane.dll and Ferrix.dll, under wine, against the
# native emulator: scansim serves a pseudo-terminal, which the wine prefix
# knows as a COM port, and the Windows host links, detects, downloads,
# uploads, verifies, sets the clock and meets device errors through it.
#
# The prefix (WINEPREFIX) must have the port registered under
# HKLM\Software\Wine\Ports as COMn -> $WINEPREFIX/ports/comn, which
# tests/windows/wine_prefix.sh does; scansim then places its terminal at
# that path. (A bare dosdevices/comN link opens, but wine lists only
# registered ports, and scanlink refuses a port the system does not list.)
#
# Usage: wine_e2e.sh SCANSIM SCANLINK_EXE MODEL COM_NUMBER WORK_DIR RUNNER...
# RUNNER is the command that runs a Windows program (wine_run.sh ARCH).
# Environment: WINEPREFIX; SCAN_LINK_CODE, the model's link code, which the
# trace must not show.
# Exit 77 (skipped) when the native scansim has not been built and
# SCAN_WINE_E2E_REQUIRED is not set.
set -euo pipefail

scansim=$1 scanlink=$2 model=$3 com=$4 work=$5
shift 5
runner=("$@")
if [ "${#runner[@]}" -eq 0 ]; then
  echo "wine_e2e: no runner given (wine_run.sh ARCH)" >&2
  exit 2
fi

if [ ! -x "$scansim" ]; then
  echo "wine_e2e: no native emulator at $scansim (build the dev preset's scansim first)" >&2
  [ "${SCAN_WINE_E2E_REQUIRED:-0}" = 1 ] && exit 1
  exit 77
fi
: "${WINEPREFIX:?wine_e2e: WINEPREFIX is not set (use the windows test presets)}"
port_link="$WINEPREFIX/ports/com$com"
registered() { [ "$(readlink "$WINEPREFIX/dosdevices/com$com" 2>/dev/null)" = "$port_link" ]; }
# The runner makes the prefix ready on its first program.
registered || "${runner[@]}" cmd /c exit </dev/null >/dev/null 2>&1 || true
if ! registered; then
  echo "wine_e2e: COM$com is not registered in $WINEPREFIX (tests/windows/wine_prefix.sh registers it)" >&2
  exit 1
fi

rm -rf "$work"
mkdir -p "$work/store" "$(dirname "$port_link")"
cd "$work"

sim_pid=""
start_sim() {  # extra scansim options
  rm -f "$port_link"
  # A still clock: a program start under emulation takes seconds, and the
  # clock is read back in a run of its own.
  "$scansim" "$model" --store store --link "$port_link" --still-clock -v "$@" >scansim.out 2>>scansim.log &
  sim_pid=$!
  for _ in $(seq 100); do
    [ -L "$port_link" ] && return 0
    sleep 0.1
  done
  echo "wine_e2e: scansim did not come up" >&2
  cat scansim.log >&2
  exit 1
}
# Ctrl-C to the scanlink.exe whose command line has TEXT (default: the
# parent of "run cut.toml"): not a run's worker, nor a wrapper script.
interrupt_parent() {  # [TEXT]
  local pid cmd
  for pid in $(pgrep -f -- "${1:-run cut.toml --port COM$com --json}" || true); do
    cmd=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || continue
    case "$cmd" in *--worker*) continue ;; esac
    case "$(cat "/proc/$pid/comm" 2>/dev/null)" in bash | sh | timeout | unshare | flock) continue ;; esac
    kill -INT "$pid" 2>/dev/null || true
  done
}

# Waits up to 5 minutes for the scanlink.exe started in the background as
# $run_pid to end, then shows its output; its exit code in rc.
await_run() {
  rc=0
  for _ in $(seq 600); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.5; done
  kill -KILL "$run_pid" 2>/dev/null || true
  wait "$run_pid" || rc=$?
  cat out.txt err.txt
}

stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
  fi
}
trap 'stop_sim' EXIT

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
# Runs scanlink.exe on the port; its standard output goes to out.txt, its
# errors to err.txt, and both to the log. Returns scanlink's exit code.
scanlink() {
  echo "+ scanlink --port COM$com $*"
  local rc=0
  timeout 300 "${runner[@]}" "$scanlink" --port "COM$com" "$@" </dev/null >out.txt 2>err.txt || rc=$?
  cat out.txt err.txt
  return $rc
}
expect_ok() {
  scanlink "$@" || fail "scanlink $* exited with $?"
}
expect_output() {  # TEXT, then the scanlink arguments
  local text=$1
  shift
  expect_ok "$@"
  grep -qF -- "$text" out.txt || fail "scanlink $*: output lacks $text"
}
expect_error() {  # MESSAGE, then the scanlink arguments
  local message=$1
  shift
  if scanlink "$@"; then
    fail "scanlink $* succeeded"
  fi
  grep -qF -- "$message" err.txt || fail "scanlink $*: no \"$message\" on standard error"
}

# A program file with a head in the device's format and a pseudo-random
# body; a data file that is plain text.
make_program() {  # FILE SIZE MODEL-TEXT MATCH-CODE-HEX
  python3 - "$@" <<'EOF'
import sys
path, size, model, match = sys.argv[1], int(sys.argv[2]), sys.argv[3], bytes.fromhex(sys.argv[4])
head = bytearray(64)
head[0:2] = b"\x55\xaa"
head[2:8] = b"Velmor"
head[8:39] = model.encode().ljust(31, b" ")
head[40] = 0x80
head[44:48] = b"\x01\x00\x01\x00"
head[48:48 + len(match)] = match
x, body = 0x2468ACE1, bytearray(size - 64)
for i in range(len(body)):
    x ^= (x << 13) & 0xFFFFFFFF
    x ^= x >> 17
    x ^= (x << 5) & 0xFFFFFFFF
    body[i] = x & 0xFF
open(path, "wb").write(head + body)
EOF
}
printf 'wine end-to-end data file\r\n' >data.txt

# A wineserver started here keeps its output off the test's: it takes the
# terminal as its controlling one and reports each hang-up of the emulator.
/usr/lib/wine/wineserver </dev/null >/dev/null 2>&1 || true

start_sim
expect_output "\"COM$com\"" --json ports
expect_output "\"model\":\"$model\"" --json detect
# A rate the port cannot run (wine applies only the rates that have a
# termios constant, and GetCommState then reads another): refused, never
# run at another rate.
expect_error "did not apply the line settings" --baud 250000 detect

case "$model" in
  Q580)
    make_program program.bin 150000 Q580 1500010000000000
    region=237568
    expect_ok --model Q580 write 0 program.bin
    expect_ok --model Q580 read 0 upload.bin
    # The device holds the head that Ferrix prepared, then the file's body,
    # zero-filled to the region.
    if [ "$(stat -c %s upload.bin 2>/dev/null)" != "$region" ]; then
      fail "upload.bin is not $region bytes"
    elif ! cmp -s -i 64 -n $((150000 - 64)) program.bin upload.bin; then
      fail "upload.bin does not hold program.bin's body"
    elif [ -n "$(tail -c $((region - 150000)) upload.bin | tr -d '\0')" ]; then
      fail "upload.bin is not zero-filled after the body"
    fi
    expect_ok --model Q580 verify 0 program.bin
    expect_ok --model Q580 verify 2 data.txt
    # A PC file that another program holds unshared (as the library holds
    # one it sends or receives): a read into it, and a write of it, fail
    # with the library's or the host's message and say that another program
    # holds the file (wine's Restart Manager names none); the file keeps
    # its bytes.
    printf 'held bytes\n' > held.dat
    rm -f hold.in hold.out
    mkfifo hold.in
    "${runner[@]}" "$(dirname "$scanlink")/hold_file.exe" held.dat <hold.in >hold.out 2>/dev/null &
    hold_pid=$!
    exec 7>hold.in
    for _ in $(seq 600); do grep -q held hold.out 2>/dev/null && break; sleep 0.1; done
    if grep -q held hold.out; then
      expect_error "read failed: Can't not open file!; held.dat is held by another program" --model Q580 read 0 held.dat
      expect_error "held.dat is held by another program" --model Q580 write 2 held.dat
      [ "$(cat held.dat)" = "held bytes" ] || fail "held.dat lost its bytes"
    else
      fail "hold_file.exe did not hold held.dat"
    fi
    exec 7>&-
    wait "$hold_pid" || fail "hold_file.exe exited with $?"
    expect_output '"clock":305419896' --json clock set 0x12345678
    expect_output '"clock":305419896' --json clock get
    # The wire trace comes from Wirelane through the host's callback; the
    # link code, an access secret, never shows in it.
    expect_ok --model Q580 --trace clock get
    grep -q -- "-> PLink A5 02" err.txt || fail "no link frame in the trace"
    grep -q -- "<- GetRTC reply A5 85" err.txt || fail "no clock reply in the trace"
    if [ -n "${SCAN_LINK_CODE:-}" ]; then
      code_hex=$(printf '%s' "$SCAN_LINK_CODE" | od -An -tx1 | tr 'a-f' 'A-F' | xargs)
      if grep -qF -e "$SCAN_LINK_CODE" -e "$code_hex" err.txt; then
        fail "the trace shows the link code"
      fi
    fi
    # Errors reach the user as Ferrix's messages, and a failed upload leaves
    # an existing PC file as it was (backup, restore: CopyFileW, DeleteFileW).
    expect_ok --model Q580 delete 2
    printf 'keep me\n' >keep.txt
    expect_error "File not found!" --model Q580 read 2 keep.txt
    [ "$(cat keep.txt)" = "keep me" ] || fail "keep.txt changed by a failed upload"
    [ ! -e keep.txt.tmp ] || fail "keep.txt.tmp left behind"

    # A job on two scanners at once, each in a worker process of its own:
    # a second emulator on the K410 test's port (the tests run one at a time).
    other=$((com + 1))
    other_link="$WINEPREFIX/ports/com$other"
    rm -f "$other_link"
    mkdir -p store2
    "$scansim" Q580 --store store2 --link "$other_link" --still-clock 2>>scansim2.log &
    sim2_pid=$!
    for _ in $(seq 100); do [ -L "$other_link" ] && break; sleep 0.1; done
    # A name with a space: the workers' command lines quote it.
    cat >"two ports.toml" <<'EOF2'
model = "Q580"
verify = true
[[write]]
index = 0
file = "program.bin"
[[write]]
index = 2
file = "data.txt"
EOF2
    echo "+ scanlink run 'two ports.toml' --port COM$com --port COM$other --json"
    rc=0
    timeout 600 "${runner[@]}" "$scanlink" run "two ports.toml" --port "COM$com" --port "COM$other" --json \
      </dev/null >out.txt 2>err.txt || rc=$?
    cat out.txt err.txt
    kill "$sim2_pid" 2>/dev/null || true
    wait "$sim2_pid" 2>/dev/null || true
    [ "$rc" = 0 ] || fail "scanlink run on two ports exited with $rc"
    grep -q '"summary":true' out.txt && grep -q '"succeeded":2' out.txt ||
      fail "scanlink run: the summary does not say both scanners succeeded"
    for p in "COM$com" "COM$other"; do
      grep -q "\"port\":\"$p\".*\"ok\":true" out.txt || grep -q "\"ok\":true.*\"port\":\"$p\"" out.txt ||
        fail "scanlink run: no good result for $p"
    done
    for s in store store2; do
      for f in Q580.EXE Q580U.DAT; do
        [ -s "$s/$f" ] || fail "scanlink run: $s/$f was not written"
      done
    done

    # Ctrl-C (SIGINT, which wine turns into the console's event) reaches the
    # parent alone; it passes it on to its worker, whose download in
    # progress finishes, and nothing more starts. Through qemu-i386 the
    # signal does not reach wine's console handling (the parent hangs), so
    # there it is reported as skipped.
    if [ "$("${runner[@]}" --mode 2>/dev/null || true)" = x86-qemu ]; then
      echo "wine_e2e: Ctrl-C of scanlink run: SKIPPED through qemu-i386 (a SIGINT does not reach wine there)"
    else
      stop_sim
      rm -rf store && mkdir store
      logged=$(stat -c %s scansim.log)
      start_sim --fault "WriteData#*:delay=3"
      cp "two ports.toml" cut.toml
      echo "+ scanlink run cut.toml --port COM$com --json, then Ctrl-C"
      "${runner[@]}" "$scanlink" run cut.toml --port "COM$com" --json </dev/null >out.txt 2>err.txt &
      run_pid=$!
      for _ in $(seq 1200); do tail -c +$((logged + 1)) scansim.log | grep -q WriteData && break; sleep 0.1; done
      interrupt_parent
      await_run
      [ "$rc" = 1 ] || fail "scanlink run interrupted exited with $rc"
      grep -q '"cut_at":"write Q580U.DAT"' out.txt || fail "scanlink run: the cut is not reported at write Q580U.DAT"
      [ -s store/Q580.EXE ] || fail "scanlink run: the download in progress did not finish after Ctrl-C"
      [ ! -e store/Q580U.DAT ] || fail "scanlink run: a step started after Ctrl-C"

      # A second Ctrl-C stops the worker at once: the download in progress is
      # cut, the report names the device file the scanner is left without,
      # and the worker's own files (which it still held open) are removed by
      # the parent once the worker is gone.
      stop_sim
      rm -rf store && mkdir store
      logged=$(stat -c %s scansim.log)
      start_sim --fault "WriteData#*:delay=3"
      leftovers() { find "$WINEPREFIX/drive_c/users" -maxdepth 6 -name 'scanlink-run-*' 2>/dev/null | wc -l; }
      before=$(leftovers)
      echo "+ scanlink run cut.toml --port COM$com --json, then Ctrl-C twice"
      "${runner[@]}" "$scanlink" run cut.toml --port "COM$com" --json </dev/null >out.txt 2>err.txt &
      run_pid=$!
      for _ in $(seq 1200); do tail -c +$((logged + 1)) scansim.log | grep -q WriteData && break; sleep 0.1; done
      interrupt_parent
      sleep 1
      interrupt_parent
      await_run
      [ "$rc" = 1 ] || fail "scanlink run stopped at once exited with $rc"
      grep -q '"device_file_lost":true' out.txt || fail "scanlink run stopped at once: the lost device file is not reported"
      grep -q 'the scanner is left without Q580.EXE' out.txt || fail "scanlink run stopped at once: Q580.EXE is not named"
      [ "$(leftovers)" = "$before" ] || fail "scanlink run stopped at once: the worker's files were left behind"

      # A single read stopped at once: the PC file it was writing gets its
      # old bytes back once the stopped process has let go of it, and the
      # backup goes.
      stop_sim
      start_sim
      expect_ok --model Q580 write 0 program.bin
      stop_sim
      logged=$(stat -c %s scansim.log)
      start_sim --fault "ReadData#*:delay=200"
      head -c 3000 program.bin >old.bin
      cp old.bin back.bin
      echo "+ scanlink --port COM$com read 0 back.bin, then Ctrl-C twice"
      "${runner[@]}" "$scanlink" --port "COM$com" --model Q580 read 0 back.bin </dev/null >out.txt 2>err.txt &
      run_pid=$!
      for _ in $(seq 1200); do [ "$(tail -c +$((logged + 1)) scansim.log | grep -c ReadData)" -ge 3 ] && break; sleep 0.1; done
      interrupt_parent "read 0 back.bin"
      sleep 1
      interrupt_parent "read 0 back.bin"
      await_run
      for _ in $(seq 100); do [ -e back.bin.tmp ] || break; sleep 0.2; done
      [ "$rc" = 130 ] || fail "scanlink read stopped at once exited with $rc"
      grep -q "back.bin gets its old bytes back" err.txt || fail "scanlink read stopped at once: no word of back.bin"
      cmp -s old.bin back.bin || fail "scanlink read stopped at once: back.bin did not get its old bytes back"
      [ ! -e back.bin.tmp ] || fail "scanlink read stopped at once: the backup back.bin.tmp was left behind"
    fi
    ;;
  K410)
    make_program kernel.bin 40000 K410-Kernel 4B00450052004E00
    expect_ok --model K410 verify 0 kernel.bin
    # The history: the Windows build records every operation in
    # %LOCALAPPDATA%\scanlink (or --history FILE). A central history is the
    # Linux build's alone: it says so and keeps the record in that file,
    # where `history` (for this port only: --port) finds it.
    default_history="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/scanlink/history.sqlite3"
    [ -s "$default_history" ] || fail "no history in %LOCALAPPDATA%\\scanlink after a verify"
    expect_ok --model K410 --operator wine-test --history postgresql://scan@127.0.0.1:9/factory verify 0 kernel.bin
    grep -qF "available in the Linux build only" err.txt || fail "no word that the central history is Linux only"
    expect_output '"operator":"wine-test"' history --json --limit 1
    grep -qF '"command":"verify"' out.txt || fail "the history's last record is no verify: $(cat out.txt)"
    grep -qF "\"pc_sha256\":\"$(sha256sum kernel.bin | cut -d' ' -f1)\"" out.txt ||
      fail "the history's record lacks kernel.bin's SHA-256: $(cat out.txt)"
    expect_error "Password error!" --model Q580 delete 0
    # A device that stops answering in the middle of a download: the
    # receive time-out under wine's serial layer.
    stop_sim
    start_sim --fault "WriteData#3:drop"
    expect_error "Recieve fail!" --model K410 write 0 kernel.bin
    ;;
  *)
    echo "wine_e2e: unknown model $model" >&2
    exit 2
    ;;
esac

stop_sim
if [ "$failures" -ne 0 ]; then
  echo "--- scansim log" >&2
  cat scansim.log >&2
  echo "wine_e2e: $failures failure(s)" >&2
  exit 1
fi
echo "wine_e2e: $model over COM$com passed"
