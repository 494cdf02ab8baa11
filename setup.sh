#!/usr/bin/env bash
# Installs what the project needs from Debian's packages and the pinned web
# asset from the npm registry, then configures and builds.
#
#   ./setup.sh          install and build (build/)
#   ./setup.sh run      install, build the service alone, and run it in
#                       ./sandbox
#   ./setup.sh test     install, build with ASan+UBSan (build-asan/) and run
#                       every test; the ThreadSanitizer tests run from a
#                       second build (build-tsan/); then cross-build for
#                       32-bit big-endian MIPS (build-mips/) and run the unit
#                       tests under qemu-mips
#   ./setup.sh test-mips  install, and only the MIPS step of the test run
#   ./setup.sh assets   install, and fetch the pinned web asset only
set -euo pipefail

cd "$(dirname "$0")"
ROOT_DIR=$(pwd)
MODE=${1:-build}
JOBS=${JOBS:-$(nproc)}

PACKAGES=(
  # build
  g++ cmake ninja-build pkg-config git
  nlohmann-json3-dev libcpp-httplib-dev libmicrohttpd-dev libcurl4-openssl-dev libssl-dev
  libfmt-dev libre2-dev libssh-dev libzip-dev zlib1g-dev libc-ares-dev
  libgtest-dev libgmock-dev libbenchmark-dev libkainjow-mustache-dev
  openssl clang-format
  # real components the tests use: a proxy core, firewall tools, namespaces
  v2ray nftables iptables iproute2 util-linux procps python3
  # the SSH server the remote runner's tests log in to
  openssh-server
  # the unzip tool that unpacks an Xray release on a router that has one
  unzip
  # lint of the remote shell scripts of self-hosted servers
  shellcheck
  # the web API's tests: an HTTP client, a browser driven over its DevTools
  # protocol, and the load generator of the API benchmark
  curl chromium python3-websocket wrk
  # the API benchmark's yardstick: one nginx worker serving the same bytes
  nginx-light
  # checks of mihomo configurations: the published schema, YAML 1.1 and 1.2
  python3-jsonschema python3-yaml python3-ruamel.yaml
  # the center stand-in of the signed free-subscription exchange (AES-GCM)
  python3-cryptography
  # the 32-bit big-endian MIPS cross build: compiler, emulator, and what
  # tools/cross/build-sysroot.sh needs to build the target libraries from
  # Debian's source packages
  g++-mips-linux-gnu qemu-user dpkg-dev unicode-data perl
)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  # The pinned web asset comes from the npm registry; a machine whose Node.js
  # already brings npm keeps it (Debian's npm conflicts with such builds).
  if ! command -v npm >/dev/null 2>&1; then
    missing+=(npm)
  fi
  if [ ${#missing[@]} -eq 0 ]; then
    return
  fi
  echo "setup: installing ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The v2ray package starts a system service; the tests start their own.
  if command -v systemctl >/dev/null 2>&1; then
    $sudo systemctl disable --now v2ray >/dev/null 2>&1 || true
    # Likewise the SSH server, unless the machine had one before (it may be
    # how someone reaches it).
    if [[ " ${missing[*]} " == *" openssh-server "* ]]; then
      $sudo systemctl disable --now ssh >/dev/null 2>&1 || true
    fi
  fi
}

# qrcode-generator 1.4.4, pinned by version and by the registry's integrity
# hash of the package; served by the web API as qrcode.min.js.
QR_VERSION=1.4.4
QR_INTEGRITY="sha512-HM7yY8O2ilqhmULxGMpcHSF1EhJJ9yBj8gvDEuZ6M+KGJ0YY2hKpnXvRD+hZPLrDVck3ExIGhmPtSdcjC+guuw=="
QR_SHA256=18ae399f81182bc9de916e9c77b195df20cc58d6f2d55a62b085a299f1bf1780
QR_DEST="$ROOT_DIR/src/api/assets/qrcode.min.js"

install_qrcode() {
  if [ -f "$QR_DEST" ] && echo "$QR_SHA256  $QR_DEST" | sha256sum -c --status; then
    return
  fi
  local tmp
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  (cd "$tmp" && npm pack --silent "qrcode-generator@$QR_VERSION" >/dev/null)
  local tgz="$tmp/qrcode-generator-$QR_VERSION.tgz"
  local got
  got="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
  if [ "$got" != "$QR_INTEGRITY" ]; then
    echo "setup: qrcode-generator package does not match its pinned hash" >&2
    exit 1
  fi
  tar -xzf "$tgz" -C "$tmp" package/qrcode.js
  mkdir -p "$(dirname "$QR_DEST")"
  install -m 0644 "$tmp/package/qrcode.js" "$QR_DEST"
}

# The mihomo configuration schema published on the npm registry as
# meta-json-schema 1.19.24, pinned by version and integrity hash; tests check
# every mihomo document the service writes against it. Not in git.
SCHEMA_VERSION=1.19.24
SCHEMA_INTEGRITY="sha512-gCdz/f1D5P1bctTCED0pXqUV3GAvV0Uw1lfXkTzFgTp8hq6Wufuubx6inHd1nt6ynlX86NbuZ/KLWrSUKNlxKw=="
SCHEMA_SHA256=7796e7e9517a34bf63f57e7965faa4458f644b6fce132c2e216701e14befdc3f
SCHEMA_DEST="$ROOT_DIR/tests/fixtures/schema/meta-json-schema.json"

install_mihomo_schema() {
  if [ -f "$SCHEMA_DEST" ] && echo "$SCHEMA_SHA256  $SCHEMA_DEST" | sha256sum -c --status; then
    return
  fi
  local tmp
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  (cd "$tmp" && npm pack --silent "meta-json-schema@$SCHEMA_VERSION" >/dev/null)
  local tgz="$tmp/meta-json-schema-$SCHEMA_VERSION.tgz"
  local got
  got="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
  if [ "$got" != "$SCHEMA_INTEGRITY" ]; then
    echo "setup: meta-json-schema package does not match its pinned hash" >&2
    exit 1
  fi
  tar -xzf "$tgz" -C "$tmp" package/schemas/meta-json-schema.json
  mkdir -p "$(dirname "$SCHEMA_DEST")"
  install -m 0644 "$tmp/package/schemas/meta-json-schema.json" "$SCHEMA_DEST"
}

# configure_and_build DIR [CMAKE FLAGS…]: every target; TARGETS (a list)
# names fewer.
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$ROOT_DIR" -B "$dir" -G Ninja "$@" >/dev/null
  # shellcheck disable=SC2086 # one target a word
  ninja -C "$dir" -j "$JOBS" ${TARGETS:-}
}

# The run command's own build: the service and the benchmarks, optimised,
# without the tests.
RUN_BUILD_FLAGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTANDU_TESTS=OFF)

# The test build compiles every target of the run command's build, from the
# same sources, each library file also alone, with warnings as errors, so a
# target the run command builds cannot break unseen. This configures the run build
# (nothing is compiled) and names any target the test build lacks.
check_run_build_covered() {
  local test_dir=$1 run_dir=$1/run-config
  cmake -S "$ROOT_DIR" -B "$run_dir" -G Ninja "${RUN_BUILD_FLAGS[@]}" >/dev/null
  local missing=() t
  for t in $(ninja -C "$run_dir" -t targets all | sed -n 's/^\([A-Za-z0-9_.-]*\): CXX_EXECUTABLE_LINKER.*/\1/p'); do
    ninja -C "$test_dir" -t query "$t" >/dev/null 2>&1 || missing+=("$t")
  done
  if [ ${#missing[@]} -ne 0 ]; then
    echo "setup: the test build does not compile these targets of the run build: ${missing[*]}" >&2
    return 1
  fi
}

# Each part of the test run is timed; the times are printed at the end, so
# a slow run says where its time went.
PART_TIMES=()
# CPU seconds (user + system) of the finished children of this shell,
# grandchildren included once waited for.
children_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); printf "%d", ($14 + $15) / hz }' "/proc/$$/stat"
}
part() {
  local name=$1 started=$SECONDS cpu rc=0
  cpu=$(children_cpu)
  shift
  echo "setup: -- $name"
  "$@" || rc=$?
  PART_TIMES+=("$name: $((SECONDS - started)) s, $(($(children_cpu) - cpu)) s of CPU$([ $rc -eq 0 ] || echo " (failed)")")
  return $rc
}
print_part_times() {
  echo "setup: where the test run's time went:"
  printf 'setup:   %s\n' "${PART_TIMES[@]}"
}

# The MIPS step retries a failed shard once; one that passed only then is
# named here, beside the totals, so a failure that came once is not lost in
# the scrolled log.
MIPS_RERUNS=""
print_mips_reruns() {
  if [ -n "$MIPS_RERUNS" ] && [ -s "$MIPS_RERUNS" ]; then
    echo "setup: MIPS tests $(cat "$MIPS_RERUNS")"
  fi
}

# What each test step did not run: every test GoogleTest skipped, with its
# reason, and the tests a step filtered out itself (tools/test-skips.py reads
# the shards' XML reports). CTest counts a skipped test as passed, so these
# lists, printed again beside the times, are where one shows. As root on the
# machine the README names a test skips only for a reason that
# tests/allowed-skips.txt allows; any other skip fails the run.
SKIPS=""
# run_tests STEP TITLE DIR COMMAND...: COMMAND (a ctest command, after any
# NAME=VALUE it needs) in build tree DIR, then the list of what it skipped.
run_tests() {
  local step=$1 title=$2 dir=$3 rc=0
  shift 3
  rm -rf "$dir/test-reports"
  env -C "$dir" "$@" || rc=1
  python3 "$ROOT_DIR/tools/test-skips.py" --step "$step" --title "$title" --summary "$SKIPS" \
    "$dir/test-reports" || rc=1
  return $rc
}
print_skips() {
  if [ -n "$SKIPS" ] && [ -s "$SKIPS" ]; then
    echo "setup: what the test steps skipped:"
    sed 's/^/setup:   /' "$SKIPS"
  fi
}

# Every C++ file of the tree keeps the repository's .clang-format layout.
check_format() {
  local bad
  bad=$(git ls-files -z 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' |
    xargs -0 clang-format --dry-run 2>&1 | grep -o '^[^:]*:[0-9]*:[0-9]*: warning' | cut -d: -f1 | sort -u || true)
  if [ -n "$bad" ]; then
    echo "setup: these files are not formatted (run clang-format -i on them):" >&2
    echo "$bad" >&2
    exit 1
  fi
}

# The service installs firewall rules and policy routing, so off-router it
# runs in a network namespace of its own, the sandbox router. Its br-lan
# bridge holds the LAN: 192.168.77.1/24 for client namespaces attached to it
# (tools/sandbox/lan-client-demo.sh makes one) and a link-local /30 per run
# on a veth pair whose far end is this machine, which thereby talks to the
# service as a LAN client does (pick_sandbox_net chooses the net). Nothing
# of the machine's own firewall or routing changes; the namespace (and with
# it the veth pair) goes when the service stops.
run_in_namespace() {
  local sandbox=$1 binary=$2
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  local ns="tandu-run-$$" n
  $sudo ip netns add "$ns"
  # shellcheck disable=SC2064 # the name is fixed now
  trap "remove_sandbox_net $ns" EXIT
  n=$(pick_sandbox_net) || exit 1
  local net="169.254.$n" host_if="tdh$n" ns_if="tdn$n"
  # shellcheck disable=SC2064 # the names are fixed now
  trap "remove_sandbox_net $ns $host_if" EXIT
  $sudo ip link set "$ns_if" netns "$ns"
  $sudo ip addr add "$net.1/30" dev "$host_if"
  $sudo ip link set "$host_if" up
  $sudo ip -n "$ns" link set lo up
  $sudo ip -n "$ns" link add br-lan type bridge
  $sudo ip -n "$ns" link set "$ns_if" master br-lan
  $sudo ip -n "$ns" link set "$ns_if" up
  $sudo ip -n "$ns" addr add 192.168.77.1/24 dev br-lan
  $sudo ip -n "$ns" addr add "$net.2/30" dev br-lan
  $sudo ip -n "$ns" link set br-lan up
  local port="" cfg="$sandbox/etc/tandu-proxy/config.json"
  # A fresh sandbox has no config.json, and the service runs on the defaults
  # without writing one (it writes the file only when its engine choice
  # changes): the default port then.
  if [ -f "$cfg" ]; then
    port=$(sed -n 's/.*"api_port"[[:space:]]*:[[:space:]]*\([0-9][0-9]*\).*/\1/p' "$cfg" | head -n1) || port=""
  fi
  local ubus
  ubus=$(sandbox_ubus "$sandbox" "wan$$")
  echo "setup: running tandu-proxy with its fixed paths under $sandbox in network namespace $ns (Ctrl-C stops it)"
  echo "setup: its API answers from this machine, a LAN client of the sandbox, at http://$net.2:${port:-9080}/"
  # The sandbox stays off the public what-is-my-IP services unless asked.
  $sudo ip netns exec "$ns" env TANDU_ROOT="$sandbox" \
    TANDU_PUBLIC_IP_SERVICES="${TANDU_PUBLIC_IP_SERVICES-}" \
    PATH="$ROOT_DIR/tests/support/openwrt-bin:$PATH" TANDU_UBUS_FIXTURES="$ubus" "$binary" || true
}

# The service tells the router's inside from its outside by the firewall's
# zones, which it asks of ubus. The sandbox router gets the tests' ubus
# stand-in, answering as an OpenWrt router whose lan zone holds br-lan (this
# machine's link and the LAN demo's client) and whose masquerading wan zone
# holds the upstream link that tools/sandbox/lan-client-demo.sh adds (named
# after this run). The interface dump comes from the namespace's interfaces
# as they are when asked. Prints the folder the stand-in answers from.
sandbox_ubus() {
  local sandbox=$1 upstream=$2 dir=$1/ubus
  mkdir -p "$dir"
  rm -f "$dir/network.interface.dump.json"
  cat >"$dir/uci.firewall.json" <<'JSON'
{
	"values": {
		"cfg02dc81": {
			".anonymous": true,
			".type": "zone",
			".name": "cfg02dc81",
			".index": 1,
			"name": "lan",
			"network": [
				"lan"
			],
			"input": "ACCEPT",
			"output": "ACCEPT",
			"forward": "ACCEPT"
		},
		"cfg03dc81": {
			".anonymous": true,
			".type": "zone",
			".name": "cfg03dc81",
			".index": 2,
			"name": "wan",
			"network": [
				"wan",
				"wan6"
			],
			"input": "REJECT",
			"output": "ACCEPT",
			"forward": "REJECT",
			"masq": "1",
			"mtu_fix": "1"
		}
	}
}
JSON
  printf 'lan br-lan\nwan %s\nwan6 %s\n' "$upstream" "$upstream" >"$dir/network.devices"
  echo "$dir"
}

# The link-local /30 of a run: 169.254.N.0/30 with N from 1 to 250, one that
# no address or route of this machine holds yet, starting from one the
# script's process ID picks (TANDU_RUN_NET_START sets the start instead, for
# the test of runs side by side). The veth pair is named after N and made
# here: a name is this machine's to give once, so two runs that pick at the
# same moment never get the same net. Prints N.
pick_sandbox_net() {
  local sudo="" start n i
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  start=${TANDU_RUN_NET_START:-$(($$ % 250 + 1))}
  for i in $(seq 0 249); do
    n=$(((start - 1 + i) % 250 + 1))
    # Anything of this machine's in the net: an address, or a route into it.
    # A route that only covers it (the zeroconf /16) does not count: the
    # run's own /30 is the more specific.
    if ip -4 -o addr show | grep -q " 169\.254\.$n\." ||
      [ -n "$(ip -4 route show table all root "169.254.$n.0/30" 2>/dev/null)" ]; then
      continue
    fi
    if $sudo ip link add "tdh$n" type veth peer name "tdn$n" 2>/dev/null; then
      echo "$n"
      return 0
    fi
  done
  echo "setup: every link-local net 169.254.1.0/30 to 169.254.250.0/30 is in use on this machine" >&2
  return 1
}

# The sandbox router goes, and with it what the scripts of tools/sandbox
# built around it (tools/sandbox/lab.sh): the namespaces named after it and
# the processes that run in them (only the scripts start any there).
remove_sandbox_net() {
  local ns=$1 host_if=${2:-} id=${1#tandu-run-} lab pids sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  for lab in "tandu-srv-$id" "tandu-lan-$id" "tandu-up-$id"; do
    $sudo ip netns list | grep -q "^$lab\b" || continue
    pids=$($sudo ip netns pids "$lab" 2>/dev/null || true)
    if [ -n "$pids" ]; then
      # shellcheck disable=SC2086 # one PID a word
      $sudo kill $pids 2>/dev/null || true
      for _ in $(seq 30); do
        [ -z "$($sudo ip netns pids "$lab" 2>/dev/null)" ] && break
        sleep 0.1
      done
      pids=$($sudo ip netns pids "$lab" 2>/dev/null || true)
      # shellcheck disable=SC2086
      [ -z "$pids" ] || $sudo kill -KILL $pids 2>/dev/null || true
    fi
    $sudo ip netns del "$lab" 2>/dev/null || true
  done
  $sudo ip netns del "$ns" 2>/dev/null || true
  [ -z "$host_if" ] || $sudo ip link del "$host_if" 2>/dev/null || true
}

# A sandbox without a proxy engine gets the project's Xray stand-in: Debian's
# v2ray behind Xray's command line (tests/engines/xray-standin.sh), with
# small geodata files of the categories the built-in policies name, so the
# service can start an engine and carry traffic without downloads.
prepare_sandbox() {
  local sandbox=$1
  mkdir -p "$sandbox/etc/tandu-proxy" "$sandbox/var/log" "$sandbox/tmp"
  local xray="$sandbox/usr/bin/xray" standin="$ROOT_DIR/tests/engines/xray-standin.sh"
  local p engine=""
  for p in usr/bin/xray usr/sbin/xray usr/bin/mihomo usr/bin/clash-meta usr/sbin/mihomo; do
    if [ -x "$sandbox/$p" ]; then engine=$p; break; fi
  done
  if [ -z "$engine" ] || cmp -s "$xray" "$standin" || grep -qs '^# A stand-in for the xray binary' "$xray"; then
    install -D -m 0755 "$standin" "$xray"
    echo "setup: the sandbox has no proxy engine of its own: it runs the Xray stand-in (Debian's v2ray behind Xray's command line) as $xray"
    local geo="$sandbox/usr/share/tandu-proxy/geodata"
    if [ ! -f "$geo/geoip.dat" ] || [ ! -f "$geo/geosite.dat" ]; then
      python3 "$ROOT_DIR/tools/sandbox/make-geodata.py" "$geo"
      echo "setup: wrote small sandbox geodata files into $geo"
    fi
  fi
}

install_packages
install_qrcode

case "$MODE" in
  build)
    configure_and_build build "${RUN_BUILD_FLAGS[@]}"
    ;;
  run)
    # TANDU_RUN_BINARY names a service binary already built (the test run
    # passes its own), so nothing is built again.
    BINARY=${TANDU_RUN_BINARY:-}
    if [ -z "$BINARY" ]; then
      # The service alone: what the run runs, without waiting for the
      # benchmarks (`./setup.sh` builds those).
      TARGETS=tandu-proxy configure_and_build build "${RUN_BUILD_FLAGS[@]}"
      BINARY=$ROOT_DIR/build/tandu-proxy
    fi
    SANDBOX=${TANDU_ROOT:-$ROOT_DIR/sandbox}
    prepare_sandbox "$SANDBOX"
    run_in_namespace "$SANDBOX" "$BINARY"
    ;;
  test)
    status=0
    SKIPS=$(mktemp)
    MIPS_RERUNS=$(mktemp)
    # shellcheck disable=SC2064 # the names are fixed now
    trap "rm -f '$SKIPS' '$MIPS_RERUNS'" EXIT
    part "format check" check_format
    install_mihomo_schema
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    # The library and the tests in batches (see TANDU_UNITY_TESTS in
    # CMakeLists.txt), and each library file checked alone as the run
    # command compiles it (TANDU_CHECK_ALONE).
    part "ASan+UBSan build (build-asan)" configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug \
      -DTANDU_SANITIZE=ON -DTANDU_WERROR=ON -DTANDU_BENCH=ON -DTANDU_UNITY_TESTS=ON -DTANDU_UNITY_LIB=ON \
      -DTANDU_CHECK_ALONE=ON
    part "run build covered by the test build" check_run_build_covered build-asan || status=1
    # Concurrency tests also run under ThreadSanitizer, which cannot share
    # a build with AddressSanitizer.
    if [ -d tests/concurrency ]; then
      cmake -S "$ROOT_DIR" -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTANDU_TSAN=ON -DTANDU_BENCH=OFF \
        -DTANDU_UNITY_LIB=ON -DTANDU_UNITY_TESTS=ON >/dev/null
      part "TSan build (build-tsan)" ninja -C build-tsan -j "$JOBS" test_concurrency || status=1
      part "TSan tests" run_tests tsan "TSan tests" build-tsan TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        ctest -L tsan --output-on-failure -j "$JOBS" || status=1
    fi
    # Integration shards spend about a third of their time waiting on
    # services and engines: two shards more than cores keep a small
    # machine's cores busy without piling work on a large one.
    part "ASan tests" run_tests asan "ASan tests" build-asan ctest --output-on-failure -j "$((JOBS + 2))" || status=1
    # The router's own kind of CPU: the unit tests once more, cross-built
    # for 32-bit big-endian MIPS and run under qemu.
    part "MIPS libraries, build and tests" env JOBS="$JOBS" TANDU_MIPS_RERUNS="$MIPS_RERUNS" \
      TANDU_MIPS_SKIPS="$SKIPS" tools/cross/test-mips.sh || status=1
    print_part_times
    print_mips_reruns
    print_skips
    exit $status
    ;;
  test-mips)
    JOBS=$JOBS exec tools/cross/test-mips.sh
    ;;
  assets)
    # install_qrcode above did the work.
    ;;
  *)
    echo "usage: $0 [build|run|test|test-mips|assets]" >&2
    exit 2
    ;;
esac
