#!/usr/bin/env bash
# The Windows build's tools and libraries: Debian's MinGW-w64 cross compiler
# and Wine from Debian's packages, and every library tolvane.exe links,
# cross-built from Debian's own source packages (static libraries only).
#
# The libraries are kept outside the clone, in a folder named by a key of
# what built them: this script, the toolchain file, the source packages'
# versions, the header packages' versions and the compilers'. A fresh clone
# on a machine that built them once finds them there; a change to any of
# those makes a new key, and a new folder is built beside the old one.
# <build>/deps is a link to the folder in use.
#
#   windows-deps.sh <build folder> [jobs]
#   TOLVANE_WINDOWS_DEPS_ROOT=DIR ...   somewhere else than
#                                       /var/cache/tolvane-windows-deps
#                                       (~/.cache/... for a user who cannot
#                                       write there)
#
# Layout: <root>/<key>/prefix (include, lib), stamps (one per library
# built), logs, key (what the key was made of) and complete (all built). An
# interrupted build goes on from its last library; two builds of one key
# wait for each other.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/debian-source.sh"
build="$(mkdir -p "$1" && cd "$1" && pwd)"
jobs="${2:-4}"
host=x86_64-w64-mingw32
toolchain="$here/cmake/windows/toolchain.cmake"

sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# The cross compiler (posix threads: std::thread and std::jthread need
# them), Wine to run the results, MinGW's zlib, and what unpacks and builds
# the source packages.
packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev wine wine64
          dpkg-dev cmake ninja-build pkg-config protobuf-compiler make perl python3 tcl)
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
if ((${#missing[@]})); then
  echo "windows-deps: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq || true
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Source packages need deb-src entries: added beside the machine's configured
# Debian source (its addresses and keyring), when there are none.
have_deb_src() {
  grep -rqsE '^(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/
}
if ! have_deb_src; then
  uris="" keyring=""
  read -r uris keyring < <(debian_bookworm_source) || true
  if [[ -z "$uris" ]]; then
    echo "windows-deps: no configured bookworm source to add deb-src entries beside" >&2
    exit 1
  fi
  {
    echo "Types: deb-src"
    echo "URIs: $uris"
    echo "Suites: bookworm bookworm-updates"
    echo "Components: main"
    [[ -n "$keyring" ]] && echo "Signed-By: $keyring"
  } | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
  "${sudo_cmd[@]}" apt-get update -qq || true
fi

# The source packages built here, each by its build step.
sources=(openssl sqlite3 icu pugixml googletest nng protobuf libpng1.6 libzip curl cpp-httplib)
header_packages=(nlohmann-json3-dev libtomlplusplus-dev)
for p in "${header_packages[@]}"; do
  installed "$p" || "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$p" >/dev/null
done

# What the libraries are built from and with, one line each; its digest is
# the key. The source versions are those `apt-get source` fetches.
key_text() {
  local p f
  for f in "$here/scripts/windows-deps.sh" "$toolchain"; do
    echo "file $(basename "$f") $(sha256sum "$f" | cut -d' ' -f1)"
  done
  local dscs
  dscs=$(cd / && apt-get source --print-uris -qq "${sources[@]}" 2>/dev/null | awk '$2 ~ /\.dsc$/ { print $2 }')
  for p in "${sources[@]}"; do
    grep -q "^${p}_" <<<"$dscs" || { echo "windows-deps: no source package $p" >&2; return 1; }
  done
  sed 's/^/source /' <<<"$dscs"
  dpkg-query -W -f='package ${Package} ${Version}\n' "${header_packages[@]}" "${packages[@]}" gcc g++ \
    binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev gcc-mingw-w64-x86-64-posix 2>/dev/null
}
key_lines=$(key_text)
key=$(sha256sum <<<"$key_lines" | cut -c1-16)

cache_root="${TOLVANE_WINDOWS_DEPS_ROOT:-/var/cache/tolvane-windows-deps}"
if ! mkdir -p "$cache_root" 2>/dev/null || [[ ! -w "$cache_root" ]]; then
  cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/tolvane-windows-deps"
  mkdir -p "$cache_root"
fi
deps="$cache_root/$key"
src="$deps/src"
prefix="$deps/prefix"
stamps="$deps/stamps"
export TOLVANE_WINDOWS_PREFIX="$prefix"

# <build>/deps names the folder in use (a folder of an older layout there
# is removed).
use_deps() {
  if [[ -e "$build/deps" && ! -L "$build/deps" ]]; then rm -rf "$build/deps"; fi
  ln -sfn "$deps" "$build/deps"
}

if [[ -f "$deps/complete" ]]; then
  touch "$deps/complete"
  use_deps
  exit 0
fi

mkdir -p "$deps"
exec 9>"$deps.lock"
if ! flock -n 9; then
  echo "windows-deps: waiting for another build of $deps" >&2
  flock 9
fi
if [[ -f "$deps/complete" ]]; then
  use_deps
  exit 0
fi
echo "windows-deps: cross-building the libraries into $deps" >&2
mkdir -p "$src" "$prefix" "$stamps"
printf '%s\n' "$key_lines" >"$deps/key"

# unpack <source package>: the package's tree with Debian's patches applied,
# in $src/<package>-<version>/; prints that folder.
unpack() {
  local pkg="$1" dsc dir
  dsc=$(ls "$src"/"${pkg}"_*.dsc 2>/dev/null | head -1 || true)
  if [[ -z "$dsc" ]]; then
    (cd "$src" && apt-get source -qq --download-only "$pkg" >/dev/null 2>&1) ||
      { echo "windows-deps: apt-get source $pkg failed" >&2; return 1; }
    dsc=$(ls "$src"/"${pkg}"_*.dsc | head -1)
  fi
  local version
  version=$(awk '/^Version:/ { v=$2; sub(/^[0-9]+:/, "", v); sub(/-[^-]*$/, "", v); print v; exit }' "$dsc")
  dir="$src/$pkg-$version"
  if [[ ! -d "$dir" ]]; then
    (cd "$src" && dpkg-source -q -x "$(basename "$dsc")" >/dev/null 2>&1) ||
      { echo "windows-deps: unpacking $pkg failed" >&2; return 1; }
  fi
  echo "$dir"
}

cmake_dep() {
  local dir="$1" name="$2"
  shift 2
  cmake -S "$dir" -B "$deps/work/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >/dev/null
  cmake --build "$deps/work/$name" -j "$jobs" >/dev/null
  cmake --install "$deps/work/$name" >/dev/null
}

build_openssl() {
  local dir; dir=$(unpack openssl)
  mkdir -p "$deps/work/openssl"
  # Only the libraries: no apps, tests, docs or engines.
  (cd "$deps/work/openssl" &&
    { [[ -f Makefile ]] || "$dir/Configure" mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
      no-shared no-tests no-engine no-module no-dso CC=gcc-posix >/dev/null; } &&
    make -j "$jobs" build_libs >/dev/null &&
    make install_dev >/dev/null)
}

# SQLite's configure does not tell a MinGW host from Linux: the build
# machine makes the amalgamation (sqlite3.c and sqlite3.h) with its own
# tools, which is then compiled for Windows.
build_sqlite3() {
  local dir; dir=$(unpack sqlite3)
  local work="$deps/work/sqlite3"
  mkdir -p "$work"
  (cd "$work" &&
    { [[ -f Makefile ]] || "$dir/configure" --disable-tcl --disable-readline >/dev/null; } &&
    make -j "$jobs" sqlite3.c sqlite3.h >/dev/null &&
    $host-gcc-posix -O2 -DSQLITE_OS_WIN=1 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION=1 \
      -DSQLITE_ENABLE_COLUMN_METADATA=1 -c sqlite3.c -o sqlite3.o &&
    rm -f libsqlite3.a && $host-gcc-ar-posix rcs libsqlite3.a sqlite3.o)
  mkdir -p "$prefix/include" "$prefix/lib"
  cp "$work/sqlite3.h" "$dir/src/sqlite3ext.h" "$prefix/include/" 2>/dev/null || cp "$work/sqlite3.h" "$prefix/include/"
  cp "$work/libsqlite3.a" "$prefix/lib/"
}

# ICU's common library (case mapping) with the stub data library: the root
# locale's case mapping is compiled into the common library itself.
build_icu() {
  local dir; dir=$(unpack icu)
  mkdir -p "$deps/work/icu-native" "$deps/work/icu"
  # A cross build of ICU needs the build machine's own ICU tools built first.
  (cd "$deps/work/icu-native" &&
    { [[ -f Makefile ]] || "$dir/source/configure" --disable-tests --disable-samples --disable-extras \
      --disable-icuio --disable-layoutex >/dev/null; } &&
    make -j "$jobs" >/dev/null)
  (cd "$deps/work/icu" &&
    "$dir/source/configure" --host=$host --build="$(gcc -dumpmachine)" \
      --with-cross-build="$deps/work/icu-native" CC=$host-gcc-posix CXX=$host-g++-posix \
      --prefix="$prefix" --disable-shared --enable-static --disable-tools --disable-tests \
      --disable-samples --disable-extras --disable-icuio --disable-layoutex \
      --with-data-packaging=static >/dev/null &&
    mkdir -p lib bin && make -j "$jobs" -C stubdata >/dev/null && make -j "$jobs" -C common >/dev/null &&
    make -C stubdata install >/dev/null && make -C common install >/dev/null)
}

build_pugixml() { cmake_dep "$(unpack pugixml)" pugixml -DPUGIXML_BUILD_TESTS=OFF; }

build_googletest() { cmake_dep "$(unpack googletest)" googletest -Dgtest_disable_pthreads=OFF; }

build_nng() {
  cmake_dep "$(unpack nng)" nng -DNNG_TESTS=OFF -DNNG_TOOLS=OFF -DNNG_ENABLE_NNGCAT=OFF \
    -DNNG_ENABLE_TLS=OFF -DNNG_ENABLE_HTTP=OFF
}

build_protobuf() {
  cmake_dep "$(unpack protobuf)" protobuf -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
    -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_MSVC_STATIC_RUNTIME=OFF
}

zlib_args=(-DZLIB_LIBRARY=/usr/$host/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$host/include)

build_libpng() {
  cmake_dep "$(unpack libpng1.6)" libpng "${zlib_args[@]}" -DPNG_SHARED=OFF -DPNG_STATIC=ON \
    -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
}

build_libzip() {
  cmake_dep "$(unpack libzip)" libzip "${zlib_args[@]}" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
    -DENABLE_ZSTD=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=ON -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
}

# curl over OpenSSL; the system's certificate store is asked for at run time
# (CURLSSLOPT_NATIVE_CA).
build_curl() {
  cmake_dep "$(unpack curl)" curl "${zlib_args[@]}" -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF \
    -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_UNICODE=ON -DCURL_DISABLE_LDAP=ON
}

# The header-only libraries: JSON and TOML from Debian's own -dev packages of
# the build machine (their headers copied, never the whole of /usr/include),
# and cpp-httplib's single header from its source package (Debian's -dev
# package holds a header split off a compiled library built for Linux).
build_headers() {
  local dir
  dir=$(unpack cpp-httplib)
  mkdir -p "$prefix/include"
  cp -r /usr/include/nlohmann "$prefix/include/"
  cp -r /usr/include/toml++ "$prefix/include/"
  cp "$dir/httplib.h" "$prefix/include/"
}

run_step() {
  local name="$1"
  [[ -f "$stamps/$name" ]] && return 0
  echo "windows-deps: building $name" >&2
  local log="$deps/logs/$name.log"
  mkdir -p "$deps/logs"
  if ! "build_$name" >"$log" 2>&1; then
    echo "windows-deps: $name failed; see $log" >&2
    tail -20 "$log" >&2
    return 1
  fi
  touch "$stamps/$name"
}

# One library at a time, each with the jobs it is given; curl needs OpenSSL.
for step in headers openssl sqlite3 icu pugixml googletest nng protobuf libpng libzip curl; do
  run_step "$step"
done

# The sources and build trees are not needed again (a new key rebuilds from
# scratch); folders of other keys unused for 30 days go.
rm -rf "$src" "$deps/work"
touch "$deps/complete"
use_deps
find "$cache_root" -mindepth 2 -maxdepth 2 -name complete -mtime +30 -printf '%h\n' 2>/dev/null |
  while read -r old; do
    [[ "$old" != "$deps" ]] && rm -rf "$old" "$old.lock"
  done
echo "windows-deps: the libraries are ready in $deps" >&2
