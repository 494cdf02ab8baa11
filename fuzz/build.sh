#!/bin/bash
# Builds the share-link fuzzer with clang's libFuzzer, ASan and UBSan. Not part
# of the main build or CI. Needs a clang whose C++23 mode offers
# std::expected (clang 16 or newer with the installed libstdc++), e.g. the
# Debian packages clang-19 and libclang-rt-19-dev.
#
#   fuzz/build.sh            -> build-fuzz/link_fuzzer
#   build-fuzz/link_fuzzer -max_total_time=600 -max_len=4096 \
#       -dict=fuzz/links.dict build-fuzz/corpus fuzz/seeds
set -euo pipefail
cd "$(dirname "$0")/.."

CXX=""
for c in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
  if command -v "$c" >/dev/null &&
     printf '#include <expected>\nint main(){std::expected<int,int> e(0);return *e;}\n' |
       "$c" -std=c++23 -x c++ - -o /dev/null 2>/dev/null; then
    CXX="$c"
    break
  fi
done
if [ -z "$CXX" ]; then
  echo "no clang++ with C++23 std::expected found; install clang-19 and libclang-rt-19-dev" >&2
  exit 1
fi

OUT=build-fuzz
mkdir -p "$OUT/obj" "$OUT/corpus"
FLAGS=(-std=c++23 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -Isrc)
SOURCES=(
  src/base/strf.cpp src/base/strings.cpp src/base/utf8.cpp src/base/base64.cpp src/base/net_addr.cpp src/base/random.cpp src/base/time_text.cpp src/base/json_fields.cpp src/base/json_reader.cpp src/base/json_sax_parse.cpp src/base/files.cpp src/base/clock.cpp src/core/system/logger.cpp src/core/store/records.cpp
  src/core/links/country.cpp src/core/links/link_inspect.cpp src/core/links/address.cpp
  src/core/links/link_helpers.cpp src/core/links/link_url.cpp src/core/links/share_links.cpp src/core/links/http_link.cpp
  src/core/links/tls_link.cpp src/xray/xray_outbounds.cpp
  src/mihomo/mihomo_tls_link.cpp src/mihomo/mihomo_http_link.cpp src/mihomo/link_params.cpp src/mihomo/common_links.cpp
  src/mihomo/mihomo_only_links.cpp src/mihomo/tunnel_links.cpp src/mihomo/yaml_writer.cpp src/mihomo/yaml_scalar.cpp
  fuzz/link_fuzzer.cpp
)
objs=()
for s in "${SOURCES[@]}"; do
  o="$OUT/obj/$(echo "$s" | tr / _).o"
  if [ ! -f "$o" ] || [ "$s" -nt "$o" ]; then
    "$CXX" "${FLAGS[@]}" -c "$s" -o "$o"
  fi
  objs+=("$o")
done
"$CXX" -fsanitize=fuzzer,address,undefined "${objs[@]}" -lfmt -lre2 -o "$OUT/link_fuzzer"
echo "built $OUT/link_fuzzer with $CXX"
