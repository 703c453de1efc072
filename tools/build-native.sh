#!/usr/bin/env bash
# Builds the portable units natively: build/native (g++, tests under AddressSanitizer and
# UndefinedBehaviorSanitizer) and build/fuzz (clang, the libFuzzer targets).  The native tests
# and a bounded run of every fuzz target join the Windows tests' CTest run (tools/test-all.sh).
#
#   tools/build-native.sh          both
#   tools/build-native.sh fuzz     the fuzz targets only (what tools/fuzz.sh needs)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
. "$here/common.sh"

seconds=${KELVRA_FUZZ_SECONDS:-60}

if [ ! -f "$top/$KELVRA_BUILD/fuzz/CMakeCache.txt" ]; then
  cmake -S "$top/tests/native" -B "$top/$KELVRA_BUILD/fuzz" -G "Unix Makefiles" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKELVRA_FUZZ=ON >/dev/null
fi
echo "build: fuzz targets (clang)"
kelvra_build_quiet "fuzz targets" "$top/$KELVRA_BUILD/fuzz"
[ "${1:-}" = fuzz ] && exit 0

cmake -S "$top/tests/native" -B "$top/$KELVRA_BUILD/native" -G "Unix Makefiles" \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DKELVRA_FUZZ_DIR="$top/$KELVRA_BUILD/fuzz" -DKELVRA_FUZZ_SECONDS="$seconds" >/dev/null
echo "build: native tests (g++, sanitizers)"
kelvra_build_quiet "native tests" "$top/$KELVRA_BUILD/native"
