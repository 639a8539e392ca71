#!/bin/sh
# The link launcher of the dead-code build (TOLVANE_DEAD_CODE) and of the
# dead-code check's fixture programs: runs the link it is given and keeps,
# beside the program, the archives and objects it links (<output>.gc-inputs)
# and the sections the linker reports removing (<output>.gc-sections), for
# cmake/check_dead_code.py; the linker's other words go on to the build's
# output. A command without -o (an archive's) runs as it is.
out=""
prev=""
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then out="$arg"; fi
  prev="$arg"
done
if [ -z "$out" ]; then exec "$@"; fi
: >"$out.gc-inputs"
for arg in "$@"; do
  case "$arg" in
    *.a|*.o) printf '%s\n' "$arg" >>"$out.gc-inputs" ;;
  esac
done
log="$out.link-log"
"$@" >"$log" 2>&1
status=$?
grep 'removing unused section' "$log" >"$out.gc-sections"
grep -v 'removing unused section' "$log" >&2
rm -f "$log"
exit $status
