#!/usr/bin/env bash
# Makes KiCad 10 available to the real-KiCad tests beside the host's KiCad 9:
# a Debian sid chroot (KiCad 10 is in sid only) holding kicad, its libraries,
# its demos and Xvfb, and wrapper programs that run the chroot's kicad-cli,
# python3 (with KiCad's pcbnew module) and pcbnew with the temporary folder,
# /dev, /proc and the folder tree the caller works in bind-mounted at the same
# paths inside, so a path means the same on both sides.
#
#   scripts/kicad10-chroot.sh            make it (idempotent, quiet when present)
#   TOLVANE_KICAD10_ROOT=DIR ...         somewhere else than /var/cache/tolvane-kicad10
#
# Layout: $base/root is the chroot, $base/bin holds the wrappers. It lives
# outside the source tree, so a clean checkout keeps it. Where it cannot be
# made (not root, no debootstrap, no network to the configured Debian
# source), it says so in one line and exits 0: the KiCad 10 cases then skip.
set -uo pipefail

base="${TOLVANE_KICAD10_ROOT:-/var/cache/tolvane-kicad10}"
root="$base/root"
bin="$base/bin"
packages=(kicad kicad-symbols kicad-footprints kicad-demos xvfb)

skip() { echo "kicad10-chroot: $*; the KiCad 10 cases will skip"; exit 0; }

wrappers_current() {
  [[ -x "$bin/kicad-cli" && -x "$bin/python3" && -x "$bin/pcbnew" && -x "$bin/kicad" && -x "$bin/run" ]] &&
    grep -q 'wrapper 4' "$bin/run" 2>/dev/null
}

write_wrappers() {
  mkdir -p "$bin"
  cat >"$bin/run" <<'RUN'
#!/usr/bin/env bash
# wrapper 4: runs a program of the KiCad 10 chroot beside this folder, in the
# caller's working folder, with the caller's environment. The host's folders
# are bind-mounted in a mount namespace of this run's own, so they vanish
# with it: nothing stays mounted inside the chroot, and removing the chroot
# can never reach into them.
set -euo pipefail
if [[ "${TOLVANE_KICAD10_INSIDE:-}" != 1 ]]; then
  export TOLVANE_KICAD10_INSIDE=1
  exec unshare --mount --propagation private "$0" "$@"
fi
unset TOLVANE_KICAD10_INSIDE
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")/root"
# The folders shared with the host: the temporary folder (test folders,
# TMPDIR, the X display's socket), /dev, /proc, the top folders of the
# working folder and of HOME (the checkout, its build tree, settings), and
# any named in TOLVANE_KICAD10_SHARE (colon-separated).
share=(/tmp)
top_of() { echo "/$(echo "${1#/}" | cut -d/ -f1)"; }
for d in "$(top_of "$PWD")" "$(top_of "${HOME:-/}")"; do
  case "$d" in
    /|/tmp|/usr|/etc|/bin|/sbin|/lib|/lib64|/var|/proc|/dev|/sys|/run|/boot) ;;
    *) share+=("$d") ;;
  esac
done
IFS=: read -r -a extra <<<"${TOLVANE_KICAD10_SHARE:-}"
share+=("${extra[@]}")
for d in "${share[@]}"; do
  [[ -n "$d" && -d "$d" ]] || continue
  mkdir -p "$root$d"
  mount --rbind "$d" "$root$d"
done
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
program="$1"
shift
exec chroot "$root" /usr/bin/env --chdir="$PWD" "$program" "$@"
RUN
  for p in kicad-cli python3 pcbnew kicad; do
    printf '#!/bin/sh\nexec "$(dirname "$0")/run" /usr/bin/%s "$@"\n' "$p" >"$bin/$p"
  done
  chmod 755 "$bin/run" "$bin/kicad-cli" "$bin/python3" "$bin/pcbnew" "$bin/kicad"
}

if [[ -x "$root/usr/bin/kicad-cli" && -f "$root/.tolvane-complete" ]]; then
  wrappers_current || write_wrappers
  exit 0
fi

# apt-get on the host. Another program (an unattended upgrade, a second
# install) may hold the package manager's lock for a while: wait for it, up to
# two minutes, rather than fail. On failure apt_reason holds apt's own words.
apt_reason=""
host_apt() {
  local deadline=$((SECONDS + 120)) out
  while :; do
    if out=$(DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=10 "$@" 2>&1); then
      return 0
    fi
    if ((SECONDS >= deadline)) ||
       ! grep -qiE "could not get lock|unable to acquire the dpkg frontend lock|unable to lock" <<<"$out"; then
      apt_reason=$(grep -E "^(E|W): " <<<"$out" | tail -n 3 | tr '\n' ' ')
      [[ -n "$apt_reason" ]] || apt_reason=$(tail -n 3 <<<"$out" | tr '\n' ' ')
      apt_reason="${apt_reason% }"
      return 1
    fi
    sleep 5
  done
}

[[ $(id -u) -eq 0 ]] || skip "needs root (debootstrap and chroot)"
if ! command -v debootstrap >/dev/null 2>&1; then
  host_apt install -y -qq --no-install-recommends debootstrap ||
    skip "debootstrap is not installed and could not be (apt-get: ${apt_reason:-no reason given})"
fi

# The configured Debian source's address: deb822 first, then the one-line form.
uri=""
if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
  uri=$(awk -v RS= '/Types:[^\n]*deb( |\n|$)/ && /Suites:[^\n]*bookworm( |\n|$)/ {
      n=split($0, lines, "\n")
      for (i=1; i<=n; i++) if (lines[i] ~ /^URIs:/) { sub(/^URIs:[ \t]*/, "", lines[i]); split(lines[i], w, " "); print w[1]; exit }
    }' /etc/apt/sources.list.d/debian.sources)
fi
if [[ -z "$uri" && -f /etc/apt/sources.list ]]; then
  uri=$(awk '$1=="deb" { for (i=2;i<=NF;i++) if ($i ~ /:\/\//) { print $i; exit } }' /etc/apt/sources.list)
fi
[[ -n "$uri" ]] || skip "no configured Debian source to take sid from"

echo "kicad10-chroot: making KiCad 10 (Debian sid) in $root"
mkdir -p "$base"
# An unfinished chroot from an earlier run may still have the host's folders
# bind-mounted inside: take them off first, and never cross into another file
# system while removing it.
unmount_all() {
  local m
  for m in $(awk -v r="$root" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/self/mounts | sort -r); do
    umount -l "$m" 2>/dev/null || true
  done
}
unmount_all
if awk -v r="$root" '$2 == r || index($2, r "/") == 1 { found=1 } END { exit !found }' /proc/self/mounts; then
  skip "folders are still mounted inside $root; unmount them before it can be made again"
fi
rm -rf --one-file-system "$root"
if ! debootstrap --variant=minbase sid "$root" "$uri" >"$base/debootstrap.log" 2>&1; then
  skip "debootstrap of sid failed (see $base/debootstrap.log)"
fi
# The mirror's sid index can be older than its validity date.
apt_opts=(-o Acquire::Check-Valid-Until=false -o Acquire::Check-Date=false)
if ! chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" -qq update \
       >"$base/apt.log" 2>&1 ||
   ! chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install -y -qq \
       --no-install-recommends "${packages[@]}" >>"$base/apt.log" 2>&1; then
  skip "installing KiCad 10 in the chroot failed (see $base/apt.log)"
fi
chroot "$root" apt-get clean >/dev/null 2>&1 || true
write_wrappers
version=$("$bin/kicad-cli" version 2>/dev/null || true)
[[ "$version" == 10.* ]] || skip "the chroot's kicad-cli is '${version}', not KiCad 10"
touch "$root/.tolvane-complete"
echo "kicad10-chroot: KiCad $version ready"
