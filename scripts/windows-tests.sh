#!/usr/bin/env bash
# The Windows tests: the unit-test programs of the cross build and the stdio
# end-to-end tests of tolvane.exe, all under Wine in a prefix of the build
# folder's own (never the user's ~/.wine). The Wine variables come from the
# Makefile (WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES; the last also switches
# off Wine's debugger, so that a program that crashes fails at once).
# Usage: windows-tests.sh <build folder> [jobs]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "$1" && pwd)"
jobs="${2:-4}"
: "${WINEPREFIX:=$build/wine-prefix}"
export WINEPREFIX WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}"
# Wine wants a display only for its first-run dialogs, which the overrides
# above switch off.
unset DISPLAY

# A fresh prefix is made once; its wineserver is kept running for the tests
# and stopped at the end. A prefix without its system files (one whose making
# was cut short, by a full disk for one) is made again, and a prefix that
# cannot be made stops the run with the reason rather than every program
# failing on Wine's own start.
# Only a prefix inside the build folder is ever removed.
prefix_made() { [[ -f "$WINEPREFIX/system.reg" && -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ]]; }
if ! prefix_made; then
  if [[ -e "$WINEPREFIX" && "$WINEPREFIX" != "$build"/* ]]; then
    echo "windows-tests: the Wine prefix $WINEPREFIX lacks its system files and is not this build's own; it is left as it is" >&2
    exit 1
  fi
  echo "windows-tests: making the Wine prefix $WINEPREFIX" >&2
  rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w 2>/dev/null || true
  if ! prefix_made; then
    free=$(df -Ph "$build" 2>/dev/null | awk 'NR == 2 { print $4 }')
    if [[ "$WINEPREFIX" == "$build"/* ]]; then
      rm -rf "$WINEPREFIX"
      echo "windows-tests: Wine could not make its prefix $WINEPREFIX (${free:-unknown} free on its disk); it is removed" >&2
    else
      echo "windows-tests: Wine could not make its prefix $WINEPREFIX (${free:-unknown} free on its disk)" >&2
    fi
    exit 1
  fi
fi
# (A server already running for this prefix is used as it is.)
wineserver -p 60 2>/dev/null || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# Wine's own services start with the first program and live as long as the
# wineserver; started here, they hold no test's output pipe (ctest would
# otherwise wait on the first test until its time-out).
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

status=0
# The unit tests (the real-KiCad cases need KiCad for Windows, which this
# machine does not have). A program that fails is run once more: under Wine,
# and the load of a whole run, a case has now and then failed once on a
# child program or a registry call that answers the next time; both runs'
# output is shown, and a case that fails twice fails the suite.
(cd "$build" && ctest --output-on-failure -j "$jobs" -LE kicad --repeat until-pass:2) || status=1

# tolvane.exe over stdio with the MCP SDK client, as on Linux, and one
# schematic edit on a copy of a KiCad demo reached by its Windows path,
# which the Linux KiCad 9 then loads.
node_dir="$here/tolvane/tests/e2e"
if command -v node >/dev/null 2>&1 && [[ -d "$node_dir/node_modules" ]]; then
  # The cases give tolvane.exe its files by their Windows paths (Z:\...).
  (cd "$node_dir" && TOLVANE_E2E_RUNNER=wine node stdio_e2e.mjs "$build/bin/tolvane.exe") || status=1
  (cd "$node_dir" && node windows_edit_e2e.mjs "$build/bin/tolvane.exe") || status=1
else
  echo "windows-tests: node or the e2e client is missing (make deps installs them)" >&2
  status=1
fi
exit $status
