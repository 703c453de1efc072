#!/usr/bin/env bash
# Sets up, builds and runs the sample program under Wine.
#
#   tools/run-sample.sh [--seconds N] [--screenshot FILE.png] [--keys TEXT]
#
# --seconds N        the sample ends by itself after N seconds (exit code 0) and prints the frames
#                    drawn, their rate and where the camera ended
# --screenshot FILE  a screenshot of the screen is saved to FILE just before it ends
# --keys TEXT        TEXT is typed at start-up, one byte per frame (z adds a row and a column of
#                    copies, x removes one)
# Without --seconds it runs until its window is closed.  The sample runs in build/x86_64/run,
# where its Log.txt is written.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
. "$here/common.sh"

args=()
shot=
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) args+=(--seconds "$2"); shift 2 ;;
    --keys) args+=(--keys "$2"); shift 2 ;;
    --screenshot) shot=$(realpath -m "$2"); args+=(--screenshot "$shot"); shift 2 ;;
    *) echo "usage: tools/run-sample.sh [--seconds N] [--screenshot FILE.png] [--keys TEXT]" >&2; exit 2 ;;
  esac
done

bash "$here/setup.sh"
bash "$here/build.sh" x86_64 SampleProgram

run="$top/$KELVRA_BUILD/x86_64/run"
mkdir -p "$run"
cp -f "$top/sample/data/"* "$run/" 2>/dev/null || true

taker_pid=
cleanup() {
  [ -n "$taker_pid" ] && kill "$taker_pid" 2>/dev/null
  kelvra_stop_xvfb
}
trap cleanup EXIT
kelvra_start_xvfb

if [ -n "$shot" ]; then
  # The sample asks for its screenshot by creating FILE.ready and waits until it is gone.
  (
    while [ ! -e "$shot.ready" ]; do sleep 0.2; done
    xwd -root -silent | convert xwd:- "$shot"
    rm -f "$shot.ready"
  ) &
  taker_pid=$!
fi

cd "$run"
set +e
bash "$here/wine-run.sh" "$top/$KELVRA_BUILD/x86_64/sample/SampleProgram.exe" "${args[@]}"
rc=$?
set -e
echo "run-sample: exit code $rc; log: $run/Log.txt${shot:+; screenshot: $shot}"
exit $rc
