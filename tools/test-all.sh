#!/usr/bin/env bash
# Sets up, builds both Windows targets and the native sanitizer and fuzz builds, and runs every
# test in one CTest run: the Windows tests under Wine, then the native tests and a bounded run
# of each fuzz target (KELVRA_FUZZ_SECONDS, default 60).  This is the README's test command and
# what CI runs (.ci/run).  Ends with CTest's summary line.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
. "$here/common.sh"

bash "$here/setup.sh"
# The native build first: the Windows test project includes its tests when it is configured.
bash "$here/build-native.sh"
bash "$here/build.sh" all

# One display for the whole run; each test still gets its own Wine process.
cleanup() {
  kelvra_stop_xvfb
  /usr/lib/wine/wineserver64 -k 2>/dev/null || true
}
trap cleanup EXIT
kelvra_start_xvfb

cd "$top/$KELVRA_BUILD/x86_64"
ctest --output-on-failure -j "$(nproc)" "$@"
