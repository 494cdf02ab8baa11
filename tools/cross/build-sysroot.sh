#!/usr/bin/env bash
# Builds the static target libraries that the 32-bit big-endian MIPS build
# links, from Debian's own source packages, once per machine, into a cache
# outside the work tree. Prints the library prefix on stdout; progress goes to
# stderr, each library's build output to a log beside its sources.
#
#   tools/cross/build-sysroot.sh
#
#   TANDU_CROSS_CACHE  cache directory
#                      (default ${XDG_CACHE_HOME:-$HOME/.cache}/tandu-proxy/cross-mips)
#   JOBS               parallel compile jobs (default: nproc)
#
# The prefix is named after the source package versions the archive offers,
# this script and the toolchain file, so a security update of any of them
# builds a new prefix; prefixes unused for two weeks are removed.
#
# Sources are fetched with apt-get from deb-src entries of the machine's own
# Debian repositories, written to the cache's private apt configuration: the
# machine's apt sources and lists are left as they are.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT_DIR=$(cd "$HERE/../.." && pwd)
TOOLCHAIN=$ROOT_DIR/cmake/mips-linux-gnu.cmake
TRIPLE=mips-linux-gnu
CACHE=${TANDU_CROSS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tandu-proxy/cross-mips}
JOBS=${JOBS:-$(nproc)}
# zlib, OpenSSL and libcurl for the HTTP client, fmt, RE2, libmicrohttpd for
# the HTTP server, cpp-httplib for the tests' fixture servers, c-ares for
# name lookups, GoogleTest for the tests, libssh for the remote runner,
# libzip for engine release archives.
SOURCES=(zlib openssl curl fmtlib re2 googletest cpp-httplib c-ares libmicrohttpd libssh libzip)
# Header-only libraries, copied from the host's own packages.
HOST_HEADERS=(nlohmann-json3-dev:/usr/include/nlohmann libkainjow-mustache-dev:/usr/include/kainjow)

log() { echo "build-sysroot: $*" >&2; }
die() {
  log "$*"
  exit 1
}

for tool in "$TRIPLE-gcc" "$TRIPLE-g++" apt-get dpkg-source cmake ninja make perl python3; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool is missing (./setup.sh installs it)"
done
[ -f /usr/share/unicode/UnicodeData.txt ] || die "the unicode-data package is missing (./setup.sh installs it)"
for entry in "${HOST_HEADERS[@]}"; do
  [ -d "${entry#*:}" ] || die "${entry%%:*} is missing (./setup.sh installs it)"
done

mkdir -p "$CACHE"
exec 9>"$CACHE/lock"
# Another checkout on this machine may be building the same prefix.
flock -w 3600 9 || die "timed out waiting for $CACHE/lock"

# --- sources ------------------------------------------------------------

APT_DIR=$CACHE/apt
APT_OPTS=(
  -o Dir::Etc::SourceList=/dev/null
  -o Dir::Etc::SourceParts="$APT_DIR/sources.list.d"
  -o Dir::State::Lists="$APT_DIR/lists"
  -o Dir::Cache="$APT_DIR/cache"
  -o Dir::Cache::pkgcache=
  -o Dir::Cache::srcpkgcache=
)
if [ "$(id -u)" -eq 0 ]; then
  # The cache is root's; apt's download user could not write to it.
  APT_OPTS+=(-o APT::Sandbox::User=root)
fi

# deb-src twins of the machine's Debian repositories for this release, main only.
write_source_entries() {
  local codename out uri suite
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || die "cannot tell the Debian release from /etc/os-release"
  mkdir -p "$APT_DIR/sources.list.d" "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
  out=$APT_DIR/sources.list.d/debian-src.sources
  apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' | sort -u |
    while read -r uri suite; do
      case $suite in
        "$codename" | "$codename-updates" | "$codename-security") ;;
        *) continue ;;
      esac
      printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n\n' \
        "$uri" "$suite" /usr/share/keyrings/debian-archive-keyring.gpg
    done >"$out.tmp"
  [ -s "$out.tmp" ] || die "apt has no Debian $codename repository configured"
  mv "$out.tmp" "$out"
}

update_source_lists() {
  write_source_entries
  if ! timeout 300 apt-get "${APT_OPTS[@]}" -qq update >"$APT_DIR/update.log" 2>&1; then
    if ls "$APT_DIR"/lists/*Sources* >/dev/null 2>&1; then
      log "cannot refresh the source package lists, using the ones from the last run:"
      tail -3 "$APT_DIR/update.log" >&2
    else
      tail -20 "$APT_DIR/update.log" >&2
      die "cannot fetch the source package lists"
    fi
  fi
}

# The versions of a source package the archive offers, newest first, each as
# VERSION/SUITE.
source_versions() {
  local sorted=() entry v i
  while read -r entry; do
    v=${entry%/*}
    i=0
    while [ "$i" -lt "${#sorted[@]}" ] && dpkg --compare-versions "${sorted[$i]%/*}" ge "$v"; do
      i=$((i + 1))
    done
    sorted=("${sorted[@]:0:$i}" "$entry" "${sorted[@]:$i}")
  done < <(apt-cache "${APT_OPTS[@]}" madison "$1" 2>/dev/null |
    awk -F' [|] ' -v pkg="$1" '$1 ~ "^ *" pkg "$" && $3 ~ / Sources$/ { split($3, w, " "); split(w[2], s, "/"); print $2 "/" s[1] }' | sort -u)
  [ "${#sorted[@]}" -gt 0 ] || die "no source package $1 in the lists"
  echo "${sorted[*]}"
}

# Fetches and unpacks the newest version that the mirror actually serves: a
# version can be listed before its files reach the mirror. Each is fetched
# from the suite that lists it.
fetch_source() {
  local pkg=$1 entry
  shift
  for entry in "$@"; do
    if (cd "$WORK" && timeout 600 apt-get "${APT_OPTS[@]}" source --only-source "$pkg/${entry#*/}" >>"$WORK/fetch.log" 2>&1); then
      echo "$pkg ${entry%/*}" >>"$WORK/versions.txt"
      return
    fi
    rm -rf "$WORK/$pkg"-*/
    log "$pkg ${entry%/*} (${entry#*/}) cannot be fetched, trying an older version"
  done
  tail -5 "$WORK/fetch.log" >&2
  die "cannot fetch any version of $pkg"
}

source_dir() {
  local dirs=("$WORK/$1"-*/)
  if [ "${#dirs[@]}" -ne 1 ] || [ ! -d "${dirs[0]}" ]; then
    die "cannot find the unpacked sources of $1"
  fi
  echo "${dirs[0]%/}"
}

# --- builds -------------------------------------------------------------

# Runs a build step with its output in the library's log, shown on failure.
step() {
  local name=$1
  shift
  if ! "$@" >>"$WORK/$name.log" 2>&1; then
    tail -40 "$WORK/$name.log" >&2
    die "building $name failed (log: $WORK/$name.log)"
  fi
}

cmake_build() {
  local name=$1 src=$2
  shift 2
  step "$name" cmake -S "$src" -B "$WORK/build-$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DTANDU_CROSS_PREFIX="$PREFIX" \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS="-ffile-prefix-map=$src=$name" \
    -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$src=$name" "$@"
  step "$name" ninja -C "$WORK/build-$name" -j "$JOBS" install
}

build_zlib() {
  local src
  src=$(source_dir zlib)
  # zlib's own configure: Debian's sources lack the Windows resource file
  # that its CMake build expects.
  step zlib env -C "$src" CHOST="$TRIPLE" CFLAGS="-O2" ./configure --static --prefix="$PREFIX"
  step zlib make -C "$src" -j "$JOBS" libz.a
  step zlib make -C "$src" install
}

build_openssl() {
  local src
  src=$(source_dir openssl)
  # Libraries and headers only, without the algorithms, protocols and
  # providers that nothing here uses (the service, libcurl, libssh, the
  # tests' TLS servers): less to compile on every fresh machine. -O1: the
  # tests' few handshakes do not need more, and it compiles quicker.
  step openssl env -C "$src" ./Configure linux-mips32 --cross-compile-prefix="$TRIPLE-" \
    --prefix="$PREFIX" --libdir=lib --openssldir=/usr/lib/ssl \
    no-shared no-tests no-module no-engine no-dso no-afalgeng no-legacy no-async no-ui-console \
    no-aria no-camellia no-cast no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-seed no-whirlpool no-blake2 \
    no-sm2 no-sm3 no-sm4 no-gost no-srp no-ts no-cms no-ct no-ocb no-siphash no-scrypt \
    no-cmp no-ocsp no-rfc3779 no-psk no-ssl-trace \
    no-ssl3 no-dtls no-srtp no-sctp no-comp no-ec2m -O1
  step openssl make -C "$src" -j "$JOBS" build_libs
  step openssl make -C "$src" install_dev
}

build_curl() {
  local src
  src=$(source_dir curl)
  # Only what the HTTP client uses: HTTP(S) over OpenSSL, HTTP and SOCKS
  # proxies, gzip bodies. Certificates where Debian and OpenWrt keep them.
  cmake_build curl "$src" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_OPENSSL=ON -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_NGHTTP2=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DPICKY_COMPILER=OFF \
    -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs
}

build_fmt() {
  local src
  src=$(source_dir fmtlib)
  cmake_build fmtlib "$src" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_FUZZ=OFF
}

build_re2() {
  local src
  src=$(source_dir re2)
  # Debian's sources drop the generated tables: make them again, from the
  # unicode-data package (the source package points its generator there).
  sed -i 's/^from six.moves import urllib$/import urllib.request/' "$src/re2/unicode.py"
  step re2 make -C "$src" -j "$JOBS" REBUILD_TABLES=1 CXX="$TRIPLE-g++" AR="$TRIPLE-ar" \
    CXXFLAGS="-O2" prefix="$PREFIX" static-install
}

build_cares() {
  local src
  src=$(source_dir c-ares)
  cmake_build c-ares "$src" -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_INSTALL=ON \
    -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF
}

build_microhttpd() {
  local src
  src=$(source_dir libmicrohttpd)
  # The server part only: plain HTTP over epoll with suspend and resume; no
  # TLS, authentication helpers, form parser or protocol upgrade.
  step libmicrohttpd env -C "$src" CFLAGS="-O2 -ffile-prefix-map=$src=libmicrohttpd" \
    ./configure --host="$TRIPLE" --prefix="$PREFIX" --libdir="$PREFIX/lib" \
    --enable-static --disable-shared --disable-https --disable-curl --disable-doc --disable-examples \
    --disable-nls --disable-bauth --disable-dauth --disable-postprocessor --disable-httpupgrade \
    --enable-epoll=yes
  step libmicrohttpd make -C "$src/src/microhttpd" -j "$JOBS"
  step libmicrohttpd make -C "$src/src/microhttpd" install
  step libmicrohttpd make -C "$src/src/include" install
  install -m 0644 "$src/libmicrohttpd.pc" "$PREFIX/lib/pkgconfig/libmicrohttpd.pc"
}

build_googletest() {
  local src
  src=$(source_dir googletest)
  cmake_build googletest "$src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

build_httplib() {
  local src flags
  src=$(source_dir cpp-httplib)
  # Split into a header and one compiled source, as Debian packages it for
  # the host: the full header costs every file that includes it seconds of
  # compiling. Its assertions stay on, as in the project's own code.
  flags=(-DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT)
  step cpp-httplib python3 "$src/split.py" -o "$WORK/httplib-split"
  step cpp-httplib "$TRIPLE-g++" -std=c++17 -O2 "${flags[@]}" -I"$PREFIX/include" \
    -ffile-prefix-map="$WORK/httplib-split=cpp-httplib" \
    -c "$WORK/httplib-split/httplib.cc" -o "$WORK/httplib-split/httplib.o"
  step cpp-httplib "$TRIPLE-ar" rcs "$PREFIX/lib/libcpp-httplib.a" "$WORK/httplib-split/httplib.o"
  install -m 0644 "$WORK/httplib-split/httplib.h" "$PREFIX/include/httplib.h"
  cat >"$PREFIX/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$PREFIX
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library
Version: $(grep -o '^#define CPPHTTPLIB_VERSION "[^"]*"' "$PREFIX/include/httplib.h" | cut -d'"' -f2)
Requires: openssl zlib
Libs: -L\${libdir} -lcpp-httplib -pthread
Cflags: -I\${includedir} ${flags[*]}
EOF
}

build_libssh() {
  local src version shim
  src=$(source_dir libssh)
  # OpenSSL is built without engines, which libssh calls unconditionally
  # but needs only for PKCS#11 keys, left out here: stand-ins that find no
  # engine.
  shim=$WORK/libssh-no-engine.h
  cat >"$shim" <<'EOF'
#include <openssl/engine.h>
#include <openssl/err.h>
#ifdef OPENSSL_NO_ENGINE
static inline void ENGINE_load_builtin_engines(void) {}
static inline ENGINE *ENGINE_by_id(const char *id) { (void)id; return NULL; }
static inline int ENGINE_init(ENGINE *e) { (void)e; return 0; }
static inline int ENGINE_finish(ENGINE *e) { (void)e; return 0; }
static inline int ENGINE_free(ENGINE *e) { (void)e; return 0; }
static inline EVP_PKEY *ENGINE_load_private_key(ENGINE *e, const char *id, UI_METHOD *ui, void *data) {
  (void)e; (void)id; (void)ui; (void)data; return NULL;
}
static inline EVP_PKEY *ENGINE_load_public_key(ENGINE *e, const char *id, UI_METHOD *ui, void *data) {
  (void)e; (void)id; (void)ui; (void)data; return NULL;
}
#ifndef ENGINE_cleanup
#define ENGINE_cleanup() do { } while (0)
#endif
#endif
EOF
  # Only the file that calls them: the configure checks must not see it.
  sed -i "1i #include \"$shim\"" "$src/src/libcrypto.c"
  # The client side over OpenSSL only: no server, SFTP, GSSAPI or
  # compression.
  cmake_build libssh "$src" \
    -DWITH_SERVER=OFF -DWITH_SFTP=OFF -DWITH_GSSAPI=OFF -DWITH_ZLIB=OFF -DWITH_PCAP=OFF \
    -DWITH_EXAMPLES=OFF -DWITH_GCRYPT=OFF -DWITH_MBEDTLS=OFF -DWITH_SYMBOL_VERSIONING=OFF \
    -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF -DWITH_DEBUG_CALLTRACE=OFF
  version=$(sed -n 's/^#define LIBSSH_VERSION_\(MAJOR\|MINOR\|MICRO\) *\([0-9]*\).*/\2/p' \
    "$PREFIX/include/libssh/libssh_version.h" | paste -sd.)
  # The static library needs libcrypto after it on the link line.
  cat >"$PREFIX/lib/pkgconfig/libssh.pc" <<EOF
prefix=$PREFIX
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: libssh
Description: The SSH Library
Version: $version
Requires: libcrypto
Libs: -L\${libdir} -lssh -pthread
Cflags: -I\${includedir}
EOF
}

build_libzip() {
  local src
  src=$(source_dir libzip)
  # Reading release archives: deflate through the zlib built here, nothing
  # else (no other compressors, no encryption, tools, tests or manuals).
  cmake_build libzip "$src" \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  # The static library needs zlib after it on the link line, which its own
  # file lists as private only.
  cat >"$PREFIX/lib/pkgconfig/libzip.pc" <<EOF
prefix=$PREFIX
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: libzip
Description: library for handling zip archives
Version: $(sed -n 's/^#define LIBZIP_VERSION "\(.*\)"$/\1/p' "$PREFIX/include/zipconf.h")
Requires: zlib
Libs: -L\${libdir} -lzip
Cflags: -I\${includedir}
EOF
}

install_host_headers() {
  local entry
  for entry in "${HOST_HEADERS[@]}"; do
    cp -a "${entry#*:}" "$PREFIX/include/"
  done
  # nlohmann-json's package file finds its headers relative to itself.
  mkdir -p "$PREFIX/share/cmake"
  cp -a /usr/share/cmake/nlohmann_json "$PREFIX/share/cmake/"
}

# --- main ---------------------------------------------------------------

update_source_lists
declare -A VERSIONS
for pkg in "${SOURCES[@]}"; do
  VERSIONS[$pkg]=$(source_versions "$pkg")
done

key=$(
  {
    sha256sum "$0" "$TOOLCHAIN" | cut -d' ' -f1
    dpkg-query -W -f='${Package} ${Version}\n' "g++-$TRIPLE" "${HOST_HEADERS[@]%%:*}" 2>/dev/null || true
    "$TRIPLE-g++" -dumpfullversion
    for pkg in "${SOURCES[@]}"; do echo "$pkg ${VERSIONS[$pkg]}"; done
  } | sha256sum | cut -c1-16
)
PREFIX=$CACHE/sysroot-$key

if [ -f "$PREFIX/.complete" ]; then
  touch "$PREFIX"
  log "target libraries are cached in $PREFIX"
  echo "$PREFIX"
  exit 0
fi

log "building the target libraries into $PREFIX (once per machine)"
started=$SECONDS
WORK=$CACHE/work
rm -rf "$WORK" "$PREFIX"
# A prefix without its .complete mark is never used; drop it on failure.
trap '[ -f "$PREFIX/.complete" ] || rm -rf "$PREFIX"' EXIT
mkdir -p "$WORK" "$PREFIX/lib/pkgconfig"

for pkg in "${SOURCES[@]}"; do
  # shellcheck disable=SC2086 # the versions are one word each
  fetch_source "$pkg" ${VERSIONS[$pkg]}
done

build_chain() {
  local pkg t
  for pkg in "$@"; do
    t=$SECONDS
    "build_$pkg"
    log "  $pkg: $((SECONDS - t)) s"
  done
}
# Two chains side by side, each step with every core: what needs zlib or
# OpenSSL, after them, and the rest meanwhile. Much of a library's build is its
# configure step on one core; the other chain keeps the other cores busy.
build_chain zlib libzip openssl curl libssh httplib &
tls_chain=$!
build_chain fmt re2 cares microhttpd googletest &
other_chain=$!
failed=0
wait "$tls_chain" || failed=1
wait "$other_chain" || failed=1
[ "$failed" -eq 0 ] || die "building the target libraries failed (logs: $WORK)"
install_host_headers

cp "$WORK/versions.txt" "$PREFIX/versions.txt"
touch "$PREFIX/.complete"
rm -rf "$WORK"
find "$CACHE" -mindepth 1 -maxdepth 1 -name 'sysroot-*' -mtime +14 ! -path "$PREFIX" -exec rm -rf {} +
log "target libraries built in $((SECONDS - started)) s"
echo "$PREFIX"
