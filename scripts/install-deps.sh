#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, and the pinned npm
# packages of the MCP end-to-end test client. Idempotent: quiet when all is present.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev json-schema-test-suite
  libnng-dev libprotobuf-dev protobuf-compiler
  libsqlite3-dev libcurl4-openssl-dev libssl-dev
  libpugixml-dev libzip-dev libicu-dev
  libcpp-httplib-dev
  librsvg2-dev libcairo2-dev
  nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    # npm and nodejs may come from outside Debian's packages on some machines
    if [[ "$p" == npm || "$p" == nodejs ]] && command -v "${p/nodejs/node}" >/dev/null 2>&1; then
      continue
    fi
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq || true
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The end-to-end test client (pinned by its package-lock.json).
e2e="$here/tolvane/tests/e2e"
if [[ -f "$e2e/package-lock.json" ]]; then
  if [[ ! -d "$e2e/node_modules" || "$e2e/package-lock.json" -nt "$e2e/node_modules/.package-lock.json" ]]; then
    (cd "$e2e" && npm ci --silent --no-audit --no-fund >/dev/null)
  fi
fi
