# Sourced by the install scripts: the address and keyring of the machine's
# configured Debian source for bookworm, so that another suite or the source
# packages can be added beside it with the same, without naming a host here.
# Prints "<uri> <keyring>" (the keyring may be missing), or nothing.
debian_bookworm_source() {
  local uris="" keyring=""
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    # The deb822 stanza whose Suites name bookworm itself.
    read -r uris keyring < <(awk -v RS= '/Suites:[^\n]*bookworm( |\n|$)/ && /Types:[^\n]*deb( |\n|$)/ {
        u=""; k=""
        n=split($0, lines, "\n")
        for (i=1; i<=n; i++) {
          if (lines[i] ~ /^URIs:/) { sub(/^URIs:[ \t]*/, "", lines[i]); split(lines[i], w, " "); u=w[1] }
          if (lines[i] ~ /^Signed-By:/) { sub(/^Signed-By:[ \t]*/, "", lines[i]); k=lines[i] }
        }
        if (u != "") { print u, k; exit }
      }' /etc/apt/sources.list.d/debian.sources)
  fi
  if [[ -z "$uris" && -f /etc/apt/sources.list ]]; then
    uris=$(awk '$1=="deb" && $3=="bookworm" { for (i=2;i<=NF;i++) if ($i ~ /:\/\//) { print $i; exit } }' /etc/apt/sources.list)
  fi
  [[ -n "$uris" ]] && echo "$uris $keyring"
  return 0
}
