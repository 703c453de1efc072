# Settings shared by the project's scripts; sourced, not run.

# The third-party prefix, their sources and the Wine prefix live here, outside every build folder,
# so that a fresh clone or a clean build reuses them.
KELVRA_CACHE=${KELVRA_CACHE:-/var/cache/kelvra}
export KELVRA_CACHE

# Root of the build folders, relative to the project (default "build").  Give each person or
# helper working in one tree a folder of their own: KELVRA_BUILD=build-mine tools/build.sh ...
KELVRA_BUILD=${KELVRA_BUILD:-build}

mingw_triple() { # x86_64 | i686
  case "$1" in
    x86_64) echo x86_64-w64-mingw32 ;;
    i686) echo i686-w64-mingw32 ;;
    *) echo "unknown target $1" >&2; return 1 ;;
  esac
}

# Starts a private Xvfb when no display is set, and exports DISPLAY.  The caller stops it with
# kelvra_stop_xvfb (its process id is in KELVRA_XVFB_PID; empty when none was started).
KELVRA_XVFB_PID=
kelvra_start_xvfb() {
  [ -n "${DISPLAY:-}" ] && return 0
  local fifo num
  fifo=$(mktemp -u); mkfifo "$fifo"
  # -displayfd picks a free display number and writes it once the server is ready.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" </dev/null >/dev/null 2>&1 &
  KELVRA_XVFB_PID=$!
  if ! read -r -t 20 num <"$fifo"; then
    rm -f "$fifo"; echo "Xvfb did not start" >&2; return 1
  fi
  rm -f "$fifo"
  export DISPLAY=":$num"
}
kelvra_stop_xvfb() {
  if [ -n "$KELVRA_XVFB_PID" ]; then
    kill "$KELVRA_XVFB_PID" 2>/dev/null; wait "$KELVRA_XVFB_PID" 2>/dev/null
    KELVRA_XVFB_PID=
  fi
  return 0
}

# cmake --build with the progress lines left out; fails (exit 1, naming what) when the build
# fails.  The filter's own status is ignored: it finds nothing to print when all is up to date.
kelvra_build_quiet() { # WHAT BUILD_DIR [cmake --build arguments...]
  local what=$1 dir=$2
  shift 2
  if ! cmake --build "$dir" -j "$(nproc)" "$@" 2>&1 |
      { grep -vE '^\[ *[0-9]+%\]|^(Consolidate|Scanning|Built target)' || true; }; then
    echo "build: $what failed" >&2
    exit 1
  fi
}
