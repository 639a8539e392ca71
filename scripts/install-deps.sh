#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, and the pinned npm
# packages of the MCP end-to-end test client and of the viewer page's tests.
# Idempotent: quiet when all is present.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/debian-source.sh"

packages=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev json-schema-test-suite
  libnng-dev libprotobuf-dev protobuf-compiler
  libsqlite3-dev libcurl4-openssl-dev libssl-dev
  libpugixml-dev libzip-dev libicu-dev
  libcpp-httplib-dev
  librsvg2-dev libcairo2-dev libpng-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev brotli
  xvfb xauth imagemagick x11-utils libx11-dev libxtst-dev
  nodejs npm
  python3  # the link check of tolvane-core (cmake/check_core_links.py)
)

# Wanted but not needed: the build uses lld when present (faster links).
optional=(lld)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${packages[@]}"; do
  if ! installed "$p"; then
    # npm and nodejs may come from outside Debian's packages on some machines
    if [[ "$p" == npm || "$p" == nodejs ]] && command -v "${p/nodejs/node}" >/dev/null 2>&1; then
      continue
    fi
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq || true
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# KiCad 9, the judge of the real-KiCad tests and the KiCad that Debian 12
# users install: Debian's bookworm-backports suite carries it (bookworm's own
# KiCad is 6). The suite is added beside the machine's configured Debian
# source, with that entry's addresses and keyring, when it is missing.
kicad_packages=(kicad kicad-symbols kicad-footprints kicad-demos)
kicad_wanted() {
  local p
  for p in "${kicad_packages[@]}"; do
    [[ "$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null)" == 9.* ]] || return 0
  done
  return 1
}
if kicad_wanted && grep -q '^VERSION_CODENAME=bookworm' /etc/os-release 2>/dev/null; then
  if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    uris="" keyring=""
    read -r uris keyring < <(debian_bookworm_source) || true
    if [[ -z "$uris" ]]; then
      echo "install-deps: no configured bookworm source to add bookworm-backports beside; install KiCad 9 by hand" >&2
    else
      {
        echo "Types: deb"
        echo "URIs: $uris"
        echo "Suites: bookworm-backports"
        echo "Components: main"
        [[ -n "$keyring" ]] && echo "Signed-By: $keyring"
      } | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/bookworm-backports.sources >/dev/null
    fi
  fi
  echo "install-deps: installing KiCad 9 (${kicad_packages[*]}) from bookworm-backports"
  "${sudo_cmd[@]}" apt-get update -qq || true
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends -t bookworm-backports "${kicad_packages[@]}" >/dev/null
fi

for p in "${optional[@]}"; do
  if ! installed "$p"; then
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$p" >/dev/null 2>&1 ||
      echo "install-deps: $p not installed (optional)"
  fi
done

# The end-to-end test client, the real AI clients (Claude Code and the Codex
# CLI) and the viewer page's DOM, each pinned by its package-lock.json.
for node_dir in "$here/tolvane/tests/e2e" "$here/tolvane/tests/clients" "$here/plotwick/tests/page"; do
  if [[ -f "$node_dir/package-lock.json" ]]; then
    if [[ ! -d "$node_dir/node_modules" || "$node_dir/package-lock.json" -nt "$node_dir/node_modules/.package-lock.json" ]]; then
      (cd "$node_dir" && npm ci --silent --no-audit --no-fund >/dev/null)
    fi
  fi
done
