#!/usr/bin/env bash
# Makes the Windows installers for users, one per architecture, from the
# builds the SDK uses (the windows-x64 and windows-x86 presets, built here
# as far as needed), with wixl and msibuild (Debian's wixl and msitools):
#   build/msi/scanlink-VERSION-x64.msi, build/msi/scanlink-VERSION-x86.msi
# VERSION is the project's (CMakeLists.txt).
#
# What they install (packaging/windows/scanlink.wxs): scanlink.exe,
# Wirelane.dll, Ferrix.dll, scanlink-ui.exe (the Start menu's "Scanlink",
# which starts `scanlink ui` with no console window), scanlink-prompt.cmd
# (the "Scanlink command prompt") and licenses\ (SQLite's notice,
# cpp-httplib's licence, the mingw-w64 runtime's); per user by default, to
# %LOCALAPPDATA%\Programs\Scanlink, for every user with ALLUSERS=1 (Program
# Files); the folder on the user's (or the system's) PATH. A newer installer
# of an architecture replaces an older one (a major upgrade: the UpgradeCode
# of each architecture below never changes); the product code follows from
# the version and the architecture.
#
# Usage: scripts/windows-msi.sh [x86|x64]...   (default: both)
# Environment: SCAN_MSI_VERSION, the version the installers carry instead
# of the project's (tests/windows/msi_test.py makes an older one to
# upgrade from); SCAN_MSI_OUT, the output folder (default build/msi);
# SCAN_WINDOWS_BUILDS, the folder holding windows-x86 and windows-x64
# (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

arches=("$@")
if [ "${#arches[@]}" -eq 0 ]; then arches=(x64 x86); fi
for arch in "${arches[@]}"; do
  case "$arch" in
    x86|x64) ;;
    *) echo "usage: $0 [x86|x64]..." >&2; exit 2 ;;
  esac
done
fail() { echo "windows-msi: $*" >&2; exit 1; }
for tool in wixl msibuild msiinfo python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing; run scripts/install-deps.sh --windows"
done

project_version=$(sed -n 's/^project(scanlink VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
version=${SCAN_MSI_VERSION:-$project_version}
# Windows Installer compares major.minor.build, at most 255.255.65535.
[[ "$version" =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] && [ "${BASH_REMATCH[1]}" -le 255 ] &&
  [ "${BASH_REMATCH[2]}" -le 255 ] && [ "${BASH_REMATCH[3]}" -le 65535 ] ||
  fail "version $version is not major.minor.build (at most 255.255.65535)"
builds=${SCAN_WINDOWS_BUILDS:-build}
out=${SCAN_MSI_OUT:-$root/build/msi}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# Fixed for every version: how Windows Installer knows an older Scanlink of
# the same architecture to replace.
declare -A upgrade_code=([x64]=6F0B3C52-8E4D-4A7B-9C1E-3D5F2A8B7E10 [x86]=A4C7E915-2B6D-4F38-8E0A-51D9C3B6F742)
# Product and component codes: name-based UUIDs in a namespace of the
# project's own, the same for the same input on every build.
uuid_of() { python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID("0d3a9e57-6c1b-4f2e-a8d4-7b95e2c1f036"), sys.argv[1])).upper())' "$1"; }

# The folders of the third-party sources the Windows builds compile in:
# the configured ones, or where the fetch scripts keep them.
dep_dir() {  # CACHE_VARIABLE FETCH_SCRIPT BUILD
  local dir
  dir=$(sed -n "s/^$1:PATH=//p" "$3/CMakeCache.txt" 2>/dev/null)
  [ -n "$dir" ] || dir=$("scripts/$2")
  echo "$dir"
}

made=()
for arch in "${arches[@]}"; do
  preset=windows-$arch
  build=$builds/$preset
  # What the installer carries, built where it is missing or out of date.
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset "$preset" >/dev/null
  fi
  cmake --build "$build" -j4 --target scanlink scanlink-ui wirelane ferrix >/dev/null ||
    fail "the $preset build failed (cmake --build --preset $preset)"

  stage=$out/stage-$arch
  rm -rf "$stage"
  mkdir -p "$stage/bin" "$stage/licenses"
  for file in scanlink.exe scanlink-ui.exe Wirelane.dll Ferrix.dll; do
    cp "$build/bin/$file" "$stage/bin/" || fail "$build/bin/$file is missing"
  done

  sqlite=$(dep_dir SCAN_SQLITE_DIR fetch-sqlite.sh "$build")
  httplib=$(dep_dir SCAN_HTTPLIB_DIR fetch-httplib.sh "$build")
  sqlite_version=$(sed -n 's/^#define SQLITE_VERSION *"\(.*\)"/\1/p' "$sqlite/sqlite3.h")
  httplib_version=$(sed -n 's/^#define CPPHTTPLIB_VERSION *"\(.*\)"/\1/p' "$httplib/httplib.h")
  [ -n "$sqlite_version" ] && [ -f "$httplib/LICENSE" ] && [ -n "$httplib_version" ] ||
    fail "no SQLite source in $sqlite or no cpp-httplib LICENSE in $httplib"
  # Text files for Windows: CRLF line ends.
  crlf() { sed 's/\r*$/\r/'; }
  {
    echo "scanlink.exe contains SQLite $sqlite_version, compiled in from its official source."
    echo "Its authors' notice, from the head of sqlite3.h:"
    echo
    # The comment up to its line of asterisks.
    sed -n '1,/^\*\*\*\*\*/p' "$sqlite/sqlite3.h"
  } | crlf >"$stage/licenses/SQLite.txt"
  grep -q "disclaims copyright" "$stage/licenses/SQLite.txt" || fail "no notice at the head of $sqlite/sqlite3.h"
  {
    echo "scanlink.exe contains cpp-httplib $httplib_version (its single header, as Debian's source package has it)."
    echo "Its licence:"
    echo
    cat "$httplib/LICENSE"
  } | crlf >"$stage/licenses/cpp-httplib.txt"
  mingw_copyright=/usr/share/doc/mingw-w64-common/copyright
  [ -f "$mingw_copyright" ] || fail "no $mingw_copyright (Debian's mingw-w64-common)"
  {
    echo "The programs and DLLs are linked statically with the mingw-w64 runtime (its C runtime"
    echo "start-up code and winpthreads) and with GCC's libgcc and libstdc++ (under the GCC Runtime"
    echo "Library Exception). The mingw-w64 project's copyright and licences, as Debian lists them:"
    echo
    cat "$mingw_copyright"
  } | crlf >"$stage/licenses/mingw-w64-runtime.txt"

  # The Start menu's "Scanlink command prompt" runs this in cmd.exe /k.
  crlf >"$stage/scanlink-prompt.cmd" <<'CMD'
@echo off
rem The Start menu's "Scanlink command prompt": this folder first on the PATH.
set "PATH=%~dp0;%PATH%"
title Scanlink command prompt
cd /d "%USERPROFILE%"
scanlink --version
echo.
echo scanlink --help lists the commands; scanlink ui opens the pages in the browser.
CMD

  product_code=$(uuid_of "product $arch $version")
  other=x86
  [ "$arch" = x86 ] && other=x64
  msi=$out/scanlink-$version-$arch.msi
  rm -f "$msi"
  # wixl takes its sources relative to the folder it runs in.
  (cd "$out" && wixl -a "$arch" -o "$msi" \
     -D Version="$version" -D Arch="$arch" -D ProductCode="$product_code" \
     -D UpgradeCode="${upgrade_code[$arch]}" -D OtherUpgradeCode="${upgrade_code[$other]}" \
     -D ShortcutsGuid="$(uuid_of "component $arch Shortcuts")" \
     -D UserPathGuid="$(uuid_of "component $arch UserPath")" \
     -D MachinePathGuid="$(uuid_of "component $arch MachinePath")" \
     -D BinDir="stage-$arch/bin" -D StageDir="stage-$arch" \
     "$root/packaging/windows/scanlink.wxs") || fail "wixl could not make $msi"

  # What wixl cannot say: the PATH entries (the Environment table and its
  # two actions), the conditions of their components, the root that
  # follows ALLUSERS (HKMU, -1) for the shortcuts' registry values, and
  # that the folder's properties are set at once (type 51, where wixl
  # writes deferred actions), after AppSearch has found the noted folder
  # and before CostFinalize resolves the folders (wixl numbers the chain
  # from 1).
  printf 'Environment\tName\tValue\tComponent_\ns72\tl255\tL255\ts72\nEnvironment\tEnvironment\n%s\n%s\n' \
    $'UserPath\t=-PATH\t[~];[INSTALLDIR]\tUserPath' $'MachinePath\t=-*PATH\t[~];[INSTALLDIR]\tMachinePath' \
    >"$stage/Environment.idt"
  # The x64 installer reads the noted folder in the 64-bit registry view,
  # where its components write (msidbLocatorType64bit).
  locator_type=2
  [ "$arch" = x64 ] && locator_type=18
  msibuild "$msi" -i "$stage/Environment.idt" \
    -q "UPDATE \`RegLocator\` SET \`Type\` = $locator_type WHERE \`Signature_\` = 'MachineDir' OR \`Signature_\` = 'UserDir'" \
    -q "UPDATE \`Component\` SET \`Condition\` = 'NOT ALLUSERS' WHERE \`Component\` = 'UserPath'" \
    -q "UPDATE \`Component\` SET \`Condition\` = 'ALLUSERS' WHERE \`Component\` = 'MachinePath'" \
    -q "UPDATE \`CustomAction\` SET \`Type\` = 51 WHERE \`Action\` = 'PerUserFolder' OR \`Action\` = 'NotedUserFolder' OR \`Action\` = 'NotedMachineFolder' OR \`Action\` = 'NotedMachineInstall' OR \`Action\` = 'ListedFolder'" \
    -q "UPDATE \`Registry\` SET \`Root\` = -1 WHERE \`Component_\` = 'Shortcuts'" \
    -q "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 990 WHERE \`Action\` = 'PerUserFolder'" \
    -q "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 991 WHERE \`Action\` = 'NotedUserFolder'" \
    -q "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 992 WHERE \`Action\` = 'NotedMachineFolder'" \
    -q "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 993 WHERE \`Action\` = 'NotedMachineInstall'" \
    -q "UPDATE \`InstallUISequence\` SET \`Sequence\` = 990 WHERE \`Action\` = 'PerUserFolder'" \
    -q "UPDATE \`InstallUISequence\` SET \`Sequence\` = 991 WHERE \`Action\` = 'NotedUserFolder'" \
    -q "UPDATE \`InstallUISequence\` SET \`Sequence\` = 992 WHERE \`Action\` = 'NotedMachineFolder'" \
    -q "UPDATE \`InstallUISequence\` SET \`Sequence\` = 993 WHERE \`Action\` = 'NotedMachineInstall'" \
    -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('RemoveEnvironmentStrings', 3300)" \
    -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('WriteEnvironmentStrings', 5200)" ||
    fail "msibuild could not complete $msi"

  # The tables as they must be.
  tables=$stage/tables
  mkdir -p "$tables"
  for table in Environment Component Registry InstallExecuteSequence Property File CustomAction; do
    msiinfo export "$msi" "$table" >"$tables/$table"
  done
  grep -qP '^UserPath\t=-PATH\t\[~\];\[INSTALLDIR\]\tUserPath' "$tables/Environment" || fail "$msi: no user PATH entry"
  grep -qP '^MachinePath\t=-\*PATH\t' "$tables/Environment" || fail "$msi: no system PATH entry"
  grep -qP '^UserPath\t.*\tNOT ALLUSERS\t' "$tables/Component" || fail "$msi: the user PATH component has no condition"
  grep -qP '\t-1\tSoftware\\Scanlink\tShortcuts\t' "$tables/Registry" || fail "$msi: the shortcuts' value is not under HKMU"
  grep -qP '^PerUserFolder\t51\tINSTALLDIR\t\[LocalAppDataFolder\]Programs\\Scanlink\\\t' "$tables/CustomAction" ||
    fail "$msi: the per-user folder is not set at once"
  grep -qP '^ListedFolder\t51\tARPINSTALLLOCATION\t\[INSTALLDIR\]' "$tables/CustomAction" ||
    fail "$msi: the listed folder is not set at once"
  for table in InstallExecuteSequence InstallUISequence; do
    msiinfo export "$msi" "$table" >"$tables/$table"
    grep -qP '^PerUserFolder\tNOT ALLUSERS AND NOT Installed\t990\r?$' "$tables/$table" &&
      grep -qP '^NotedUserFolder\tInstalled AND USERDIR\t991\r?$' "$tables/$table" &&
      grep -qP '^NotedMachineFolder\tInstalled AND MACHINEDIR AND NOT USERDIR\t992\r?$' "$tables/$table" &&
      grep -qP '^NotedMachineInstall\tInstalled AND MACHINEDIR AND NOT USERDIR\t993\r?$' "$tables/$table" ||
      fail "$msi: $table does not set the folder between AppSearch and CostFinalize"
  done
  grep -qP '^WriteEnvironmentStrings\t\t5200' "$tables/InstallExecuteSequence" || fail "$msi: PATH is never written"
  grep -qP "^ProductVersion\t$version\r?\$" "$tables/Property" || fail "$msi: not version $version"
  for file in scanlink.exe scanlink-ui.exe Wirelane.dll Ferrix.dll; do
    grep -qP "\t$file\t" "$tables/File" || grep -qP "\|$file\t" "$tables/File" || fail "$msi lacks $file"
  done
  made+=("$msi")
done
printf 'windows-msi: %s\n' "${made[@]}"
