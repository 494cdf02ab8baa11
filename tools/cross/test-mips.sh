#!/usr/bin/env bash
# Cross-builds the library and the unit tests for 32-bit big-endian MIPS
# (mips-linux-gnu, glibc) and runs every unit test under qemu-mips.
#
#   tools/cross/test-mips.sh      (./setup.sh test runs it after the native tests;
#                                  ./setup.sh test-mips installs the packages first)
#
#   JOBS                  parallel compile and test jobs (default: nproc)
#   TANDU_CROSS_CACHE     where the target libraries are cached (see build-sysroot.sh)
#   TANDU_CROSS_BUILD_DIR build directory (default: build-mips in the checkout)
#   TANDU_MIPS_SKIPS      a file the list of skipped tests is appended to
#                         (tools/test-skips.py), for the caller's summary
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT_DIR=$(cd "$HERE/../.." && pwd)
JOBS=${JOBS:-$(nproc)}
BUILD_DIR=${TANDU_CROSS_BUILD_DIR:-$ROOT_DIR/build-mips}

# Tests that start MIPS programs themselves (a copy of their own binary, a
# death test). They need the private binfmt_misc of with-qemu-binfmt.sh and
# are skipped, and said so, on a kernel that cannot give one.
NEEDS_BINFMT=(
  EngineProcess.ReadyWhenTheChildListens
  EngineProcess.DiesWithTheService
  StoreOps.ReentrantCallFromChangeFunctionDies
)

log() { echo "test-mips: $*" >&2; }

started=$SECONDS
prefix=$("$HERE/build-sysroot.sh")
libs_done=$SECONDS

# The library paths found by the last configure are cached; a new prefix
# (the libraries were rebuilt) needs them found again.
fresh=()
if [ -f "$BUILD_DIR/CMakeCache.txt" ] &&
  ! grep -qxF "TANDU_CROSS_PREFIX:UNINITIALIZED=$prefix" "$BUILD_DIR/CMakeCache.txt"; then
  fresh=(--fresh)
fi
# -O1 without debug information: the quickest build whose tests still run
# briskly under emulation; warnings are errors as in the native build. Files
# are compiled in batches (the native ASan build checks each alone as well).
cmake "${fresh[@]}" -S "$ROOT_DIR" -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT_DIR/cmake/mips-linux-gnu.cmake" -DTANDU_CROSS_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1" \
  -DTANDU_WERROR=ON -DTANDU_BENCH=OFF -DTANDU_INTEGRATION_TESTS=OFF \
  -DTANDU_UNITY_LIB=ON -DTANDU_UNITY_TESTS=ON >/dev/null
ninja -C "$BUILD_DIR" -j "$JOBS"
build_done=$SECONDS

# Every test but the integration ones (not built here), the concurrency
# tests included.
#
# A shard that fails is run once more. Under the emulator a stand-in script
# that ends at once was seen to run into its caller's one-minute time-out,
# which neither the native runs nor dozens of repeats of that test showed. A
# fault of the code fails both times, and the native runs take every test once.
# A race or a timing fault may fail only once, and this is the one 32-bit
# big-endian run: every shard that passed only on its retry is named at the
# end, with the cases that failed, and in TANDU_MIPS_RERUNS (a file) for
# the caller's own summary.
ctest_args=(--test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" -LE integration --repeat until-pass:2)
binfmt=("$HERE/with-qemu-binfmt.sh" "$BUILD_DIR/qemu")
reruns_file=${TANDU_MIPS_RERUNS:-$BUILD_DIR/reruns.txt}
reruns=("$HERE/ctest-reruns.sh" "$reruns_file")
# Each shard's GoogleTest report (test-reports/, see CMakeLists.txt) says
# what it skipped; tools/test-skips.py lists that, with what this step
# leaves out itself.
skip_args=(--step mips --title "MIPS tests")
[ -z "${TANDU_MIPS_SKIPS:-}" ] || skip_args+=(--summary "$TANDU_MIPS_SKIPS")
rm -rf "$BUILD_DIR/test-reports"
status=0
if "${binfmt[@]}" true; then
  "${reruns[@]}" "${binfmt[@]}" ctest "${ctest_args[@]}" || status=$?
else
  skipped=$(
    IFS=':'
    echo "${NEEDS_BINFMT[*]}"
  )
  log "no private binfmt_misc on this kernel ($(uname -r), needs 6.7 or newer):"
  log "skipping the tests that start MIPS programs themselves: ${NEEDS_BINFMT[*]}"
  skip_args+=(--left-out "$skipped" "no private binfmt_misc on this kernel ($(uname -r), needs 6.7 or newer)")
  # Each CTest test runs a shard of a binary's tests: the filter goes to
  # GoogleTest itself.
  GTEST_FILTER="-$skipped" "${reruns[@]}" ctest "${ctest_args[@]}" || status=$?
fi
python3 "$ROOT_DIR/tools/test-skips.py" "${skip_args[@]}" "$BUILD_DIR/test-reports" || status=1

log "target libraries $((libs_done - started)) s, build $((build_done - libs_done)) s," \
  "tests $((SECONDS - build_done)) s"
exit $status
