#!/usr/bin/env bash
# Runs each fuzz target of a `make fuzz` build for N seconds, seeded from the
# test fixtures, and prints the executions and findings of each.
#   scripts/fuzz.sh <build-folder> <seconds>
# FUZZ_TARGETS="journal-fuzz ..." limits the run to those targets.
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
corpus=$build/fuzz-corpus
findings=$build/fuzz-findings
mkdir -p "$corpus"/sexp "$corpus"/schematic "$corpus"/journal "$corpus"/stdio "$corpus"/http "$corpus"/netlist \
  "$corpus"/library "$corpus"/config "$findings"

# Seeds: the fixtures the tests read (small ones), a few journals and lines.
find "$root" -path "$root/build*" -prune -o -type f \
  \( -name '*.kicad_sch' -o -name '*.kicad_pcb' -o -name '*.kicad_sym' -o -name '*.kicad_mod' \) \
  -size -256k -print | while read -r f; do
  sum=$(sha1sum "$f" | cut -c1-16)
  cp "$f" "$corpus/sexp/$sum"
  case "$f" in
    *.kicad_sch) cp "$f" "$corpus/schematic/$sum" ;;
    *.kicad_sym | *.kicad_mod) cp "$f" "$corpus/library/$sum" ;;
  esac
done
# KiCad's netlists (both forms) from the fixtures; KiCad's stock footprints
# and the smaller stock symbol libraries where KiCad is installed.
find "$root" -path "$root/build*" -prune -o -type f \( -name '*.net' -o -name '*.xml' \) -size -256k -print |
  while read -r f; do cp "$f" "$corpus/netlist/$(sha1sum "$f" | cut -c1-16)"; done
stock=/usr/share/kicad
if [ -d "$stock/footprints" ]; then
  # head ends the listing early: find's broken pipe is not a failure here.
  { find "$stock/footprints" -name '*.kicad_mod' -size -16k || true; } | head -200 | while read -r f; do
    cp "$f" "$corpus/library/$(sha1sum "$f" | cut -c1-16)"
  done
fi
if [ -d "$stock/symbols" ]; then
  { find "$stock/symbols" -name '*.kicad_sym' -size -64k || true; } | head -20 | while read -r f; do
    cp "$f" "$corpus/library/$(sha1sum "$f" | cut -c1-16)"
  done
fi
# Configuration files: the fixtures' settings, and the server's file in
# both of its forms.
find "$root/tolvane-core/tests/fixtures/config" -name '*.json' -size -64k 2>/dev/null | while read -r f; do
  cp "$f" "$corpus/config/$(sha1sum "$f" | cut -c1-16)"
done
printf 'transport = "http"\nhttp_address = "127.0.0.1:3000"\nlog_level = "debug"\neager_toolsets = true\nauto_load_toolsets = ["sch_wiring"]\n[x]\ny = 1.5e3\n' > "$corpus/config/toml"
printf '{"transport": "stdio", "kicad_cli": "/usr/bin/kicad-cli", "ipc_address": "ipc:///tmp/kicad/api.sock"}' > "$corpus/config/json"
id=0f8fad5b-d9cb-469f-a165-70867728950e
printf '{"version":1,"id":"%s","entries":[{"path":"a.kicad_sch","expected":"(kicad_sch)","replacement":"(kicad_sch x)"}]}' $id > "$corpus/journal/one"
printf '{"version":1,"id":"%s","entries":[{"path":{"encoding":"windows-wide-le-v1","hex":"610000d8"},"expected":null,"replacement":"\\u0001\\"q"},{"path":"b","expected":"x","replacement":null}]}' $id > "$corpus/journal/two"
# The journals the tests keep as an earlier build wrote them (folder moves, a renamed root).
cp "$root"/tolvane-sexp/tests/fixtures/journal/*.json "$corpus/journal/"
printf '%s' '{"jsonrpc":"2.0","id":1,"method":"ping"}' > "$corpus/stdio/ping"
printf '%s' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"x"}}}' > "$corpus/stdio/init"
printf '%s' '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' > "$corpus/stdio/list"
printf '%s' '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_toolboxes","arguments":{}}}' > "$corpus/stdio/call"
printf '%s' '{"jsonrpc":"2.0","id":[1,{"a":1e400}],"method":"x"}' > "$corpus/stdio/big"
# HTTP connections: the first byte is the size of each read (0: all at once).
ping='{"jsonrpc":"2.0","id":1,"method":"ping"}'
printf '\0POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s' ${#ping} "$ping" > "$corpus/http/ping"
printf '\3GET /health HTTP/1.1\r\nHost: localhost:3000\r\n\r\nGET /mcp/sse HTTP/1.0\r\n\r\n' > "$corpus/http/pipelined"
printf '\1POST /mcp HTTP/1.1\r\nHost: [::1]:3000\r\nOrigin: http://localhost:5173\r\nContent-Type: application/json; charset=utf-8\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n5;x=1\r\n{"jso\r\n%x\r\n%s\r\n0\r\nX-T: 1\r\n\r\n' $((${#ping} - 5)) "${ping:5}" > "$corpus/http/chunked"
printf '\0POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.com\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello' > "$corpus/http/refused"

# Tool calls that a fuzzed line may reach write only into this scratch folder.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
printf '%-18s %12s %9s\n' target executions findings
for pair in sexp-parser-fuzz:sexp journal-fuzz:journal schematic-fuzz:schematic stdio-line-fuzz:stdio \
    http-request-fuzz:http netlist-fuzz:netlist library-fuzz:library config-fuzz:config; do
  target=${pair%%:*}
  seeds=${pair##*:}
  log=$build/fuzz-$target.log
  if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $target "* ]]; then continue; fi
  if [ ! -x "$build/bin/$target" ]; then printf '%-18s %12s %9s\n' "$target" "not built" "-"; status=1; continue; fi
  before=$(ls "$findings" | grep -c "^$target-" || true)
  set +e
  (cd "$scratch" && TOLVANE_STATE_DIR="$scratch/state" HOME="$scratch" \
    "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$findings/$target-" "$corpus/$seeds" >"$log" 2>&1)
  rc=$?
  set -e
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  after=$(ls "$findings" | grep -c "^$target-" || true)
  printf '%-18s %12s %9s\n' "$target" "$runs" "$((after - before))"
  if [ $rc -ne 0 ] || [ "$after" -ne "$before" ]; then status=1; echo "  see $log and $findings"; fi
done
exit $status
