#!/usr/bin/env bash
# Sets up, builds both Windows targets and the native sanitizer and fuzz builds, and runs every
# test: first the Windows tests under Wine and the native tests (labels windows and native), then
# a bounded run of each fuzz target (label fuzz; KELVRA_FUZZ_SECONDS each, default 60; 0 replays
# the seed corpora only), so the fuzzers never compete with the timing-sensitive Wine tests.
# This is the README's test command and what CI runs (.ci/run).  Arguments go to both CTest
# runs.  Ends with a line that sums up both.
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
status=0
ctest --output-on-failure -j "$(nproc)" -LE fuzz "$@" || status=1
ctest --output-on-failure -j "$(nproc)" -L fuzz "$@" || status=1
if [ "$status" = 0 ]; then
  echo "test-all: every test passed"
else
  echo "test-all: some tests FAILED (see the CTest summaries above)"
fi
exit "$status"
