#!/usr/bin/env bash
# Configures and builds Kelvra for the Windows targets.
#
#   tools/build.sh [x86_64|i686|all] [make targets...]     default: all
#
# Build folders: build/x86_64 and build/i686 (under $KELVRA_BUILD when it is set).
# Run tools/setup.sh first (the README's commands do).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
. "$here/common.sh"

which=${1:-all}
[ $# -gt 0 ] && shift
case "$which" in
  all) targets=(x86_64 i686) ;;
  x86_64|i686) targets=("$which") ;;
  *) echo "usage: tools/build.sh [x86_64|i686|all] [make targets...]" >&2; exit 2 ;;
esac

for t in "${targets[@]}"; do
  b="$top/$KELVRA_BUILD/$t"
  # Configured every time (a second or so): the set of native tests it includes may have changed.
  cmake -S "$top" -B "$b" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-$t.cmake" \
    -DKELVRA_RUNNER="$here/wine-run.sh" -DKELVRA_NATIVE_BUILD="$top/$KELVRA_BUILD/native" >/dev/null
  echo "build: $t"
  kelvra_build_quiet "$t" "$b" ${1:+--target "$@"}
done
