#!/usr/bin/env bash
# Runs a Windows program under 64-bit Wine the way Kelvra expects: the project's own Wine prefix
# (made once), a Japanese locale (code page 932), a display (Xvfb when none is set) and a null
# sound device.  CTest uses this script as the cross-compiling emulator.
#
#   wine-run.sh PROGRAM.exe [ARGS...]     exit code: the program's
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/common.sh
. "$here/common.sh"

[ $# -ge 1 ] || { echo "usage: wine-run.sh PROGRAM.exe [ARGS...]" >&2; exit 2; }

wine=/usr/lib/wine/wine64   # never /usr/bin/wine: it prefers a 32-bit Wine, which cannot run here
[ -x "$wine" ] || { echo "wine-run: $wine is missing; run tools/setup.sh" >&2; exit 2; }

export WINEPREFIX=${KELVRA_WINEPREFIX:-$KELVRA_CACHE/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
# Without any sound device Wine's audio can crash the process; a null ALSA device is enough
# unless a test brings its own (a PulseAudio null sink, to record what is played).
export ALSA_CONFIG_PATH=${ALSA_CONFIG_PATH:-$here/alsa-null.conf}

# Wine gives its own stderr to the wineserver and to the prefix's system processes (services,
# devices, rpcss) that the first program of a session starts, and they live on while any other
# Wine program runs.  Were that the caller's pipe, CTest would wait for it to close long after the
# program ended, to its time-out.  So the program's stderr goes to a file, passed on at the end.
err=$(mktemp "${TMPDIR:-/tmp}/kelvra-wine-stderr.XXXXXX") || exit 2
finish() {
  cat "$err" >&2 2>/dev/null
  rm -f "$err"
  kelvra_stop_xvfb
}
trap finish EXIT
trap 'exit 143' TERM INT
kelvra_start_xvfb || exit 2

# The prefix is made once (about 10 s); a lock keeps parallel tests from making it twice.
mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  if [ ! -f "$WINEPREFIX/.kelvra-ready" ]; then
    "$wine" wineboot -i >/dev/null 2>&1 </dev/null
    /usr/lib/wine/wineserver64 -w 2>/dev/null || true
    touch "$WINEPREFIX/.kelvra-ready"
  fi
) 9>"$WINEPREFIX.lock"

"$wine" "$@" </dev/null 2>"$err"
rc=$?
exit $rc
