#!/usr/bin/env bash
# Runs a command with a PulseAudio server of its own whose default sink is a null sink, and
# records that sink's monitor while the command runs: 16-bit stereo at 44100 Hz, raw, into the
# file KELVRA_SOUND_RECORDING names (a Windows program reads it as it grows, through Z:).
#
#   with-pulse.sh COMMAND [ARGS...]     exit code: the command's
#
# The server, its runtime folder and the recorder are this script's own and are stopped by their
# process ids; nothing else is touched.
set -uo pipefail

work=$(mktemp -d /tmp/kelvra-pulse.XXXXXX)
export XDG_RUNTIME_DIR="$work/run" HOME="$work/home"
mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$HOME"
unset PULSE_SERVER
server=
recorder=

finish() {
  [ -n "$recorder" ] && kill "$recorder" 2>/dev/null && wait "$recorder" 2>/dev/null
  # KELVRA_KEEP_RECORDING=FILE keeps the recording for a look afterwards.
  [ -n "${KELVRA_KEEP_RECORDING:-}" ] && cp "$work/recording.raw" "$KELVRA_KEEP_RECORDING"
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

# Sound is real time: the server, the recorder and the program run a little ahead of the other
# work on the machine, so that a busy processor does not cut holes into what is recorded.
nice=(nice -n -19)
"${nice[@]}" true 2>/dev/null || nice=()

"${nice[@]}" pulseaudio --daemonize=no -n --exit-idle-time=-1 --disallow-exit --log-target=file:"$work/pulse.log" \
  --load="module-null-sink sink_name=kelvra_sink rate=44100 channels=2" \
  --load="module-native-protocol-unix" >/dev/null 2>&1 &
server=$!
for _ in $(seq 100); do
  pactl info >/dev/null 2>&1 && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if ! pactl info >/dev/null 2>&1; then
  echo "with-pulse: the PulseAudio server did not start" >&2
  cat "$work/pulse.log" >&2 2>/dev/null
  exit 2
fi
pactl set-default-sink kelvra_sink >/dev/null 2>&1

export KELVRA_SOUND_RECORDING="$work/recording.raw"
"${nice[@]}" parec -d kelvra_sink.monitor --raw --format=s16le --rate=44100 --channels=2 --latency-msec=20 \
  >"$KELVRA_SOUND_RECORDING" 2>/dev/null &
recorder=$!

# The sound goes to PulseAudio, not to the null ALSA device wine-run.sh would otherwise set.
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf
"${nice[@]}" "$@"
