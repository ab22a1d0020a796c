# What the scripts that fetch pinned sources (fetch-sqlite.sh,
# fetch-httplib.sh) share; sourced, with FETCH_NAME set to the script's name.

# fetch_done DEST MARKER FILE...: whether DEST holds every FILE and its
# .complete marker says MARKER (a fetch that finished).
fetch_done() {
  local dest=$1 marker=$2 file
  shift 2
  for file in "$@"; do
    [ -f "$dest/$file" ] || return 1
  done
  [ -f "$dest/.complete" ] && [ "$(cat "$dest/.complete")" = "$marker" ]
}

# check_sha256 FILE EXPECTED: refuses a file whose SHA-256 is not EXPECTED.
check_sha256() {
  local actual
  actual=$(sha256sum "$1" | cut -d' ' -f1)
  if [ "$actual" != "$2" ]; then
    echo "$FETCH_NAME: $(basename "$1") has SHA-256 $actual, expected $2: refused" >&2
    return 1
  fi
}
