#!/usr/bin/env bash
# Makes the sound tests' files with sox: a 440 Hz sine (half scale) in every form the converter
# reads, WAVE files with the chunk layouts it must accept or refuse, and a table of broken files.
#
#   make-sounds.sh OUTDIR
#
# Every file is written by sox or cut and joined from sox's output with printf, head and tail.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
rate=44100

sine() { # seconds channels output [sox output options...]
  local seconds=$1 channels=$2 output=$3; shift 3
  sox -n -r "$rate" -c "$channels" "$@" "$output" synth "$seconds" sine 440 vol 0.5
}

# Little-endian integers as bytes.
le32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"; }
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))"; }

# ---------------------------------------------------------------- the forms
sine 1 1 s16-mono.wav -b 16 -e signed-integer
sine 1 2 s16-stereo.wav -b 16 -e signed-integer
sine 1 1 u8-mono.wav -b 8 -e unsigned-integer
# wavpcm: a plain PCM format chunk (sox writes WAVE_FORMAT_EXTENSIBLE for 24 bits otherwise).
sine 1 2 s24-stereo.wav -t wavpcm -b 24 -e signed-integer
sine 1 2 float-stereo.wav -b 32 -e floating-point
sine 1 2 sine.ogg -C 3
sine 1 2 sine.mp3 -C 128
sine 1 1 ima-adpcm.wav -e ima-adpcm
sine 1 1 ms-adpcm.wav -e ms-adpcm
sine 3 2 s16-stereo-3s.wav -b 16 -e signed-integer
sine 3 2 sine-3s.ogg -C 3
sine 3 2 sine-3s.mp3 -C 128

# The bare PCM of the 16-bit files: what every decoder of them must deliver.
sox s16-mono.wav -t raw s16-mono.raw
sox s16-stereo.wav -t raw s16-stereo.raw
sox s24-stereo.wav -t raw s24-stereo.raw
sox u8-mono.wav -t raw u8-mono.raw

# Length rule: 180 s loads whole, 181 s streams (8 kHz, 8-bit mono keeps them small).
sox -n -r 8000 -c 1 -b 8 -e unsigned-integer len180.wav synth 180 sine 440 vol 0.5
sox -n -r 8000 -c 1 -b 8 -e unsigned-integer len181.wav synth 181 sine 440 vol 0.5

# ---------------------------------------------------------------- WAVE layouts
# A canonical 44-byte header over the PCM of s16-stereo.raw, with chunks put in front of "fmt "
# or between "fmt " and "data".
pcm=s16-stereo.raw
pcmBytes=$(stat -c %s "$pcm")
fmt16() { printf 'fmt '; le32 16; le16 1; le16 2; le32 $rate; le32 $((rate * 4)); le16 4; le16 16; }
wave() { # output, then the chunks (as files) in order; a RIFF header is put in front
  local output=$1; shift
  local body; body=$(mktemp)
  printf 'WAVE' >"$body"
  cat "$@" >>"$body"
  { printf 'RIFF'; le32 "$(stat -c %s "$body")"; cat "$body"; } >"$output"
  rm -f "$body"
}
fmt16 >chunk-fmt
{ printf 'data'; le32 "$pcmBytes"; cat "$pcm"; } >chunk-data
{ printf 'bext'; le32 602; head -c 602 /dev/zero; } >chunk-bext
{ printf 'LIST'; le32 4; printf 'INFO'; } >chunk-list
{ printf 'junk'; le32 3; printf 'abc'; printf '\0'; } >chunk-odd
wave layout-plain.wav chunk-fmt chunk-data
wave layout-bext.wav chunk-bext chunk-fmt chunk-data
wave layout-list-first.wav chunk-list chunk-fmt chunk-data
wave layout-odd-chunk.wav chunk-fmt chunk-odd chunk-data
# A 16-byte PCM format chunk claiming 8 bits but with block align 6 over 2 channels: 24 bits.
{ printf 'fmt '; le32 16; le16 1; le16 2; le32 $rate; le32 $((rate * 6)); le16 6; le16 8; } >chunk-fmt24
sox s24-stereo.wav -t raw s24.raw
{ printf 'data'; le32 "$(stat -c %s s24.raw)"; cat s24.raw; } >chunk-data24
wave layout-fmt16-align6.wav chunk-fmt24 chunk-data24
# Float samples 1.5, -0.5, 0.25, -2.0 (two stereo frames).
{ printf 'fmt '; le32 16; le16 3; le16 2; le32 $rate; le32 $((rate * 8)); le16 8; le16 32; } >chunk-fmtf
{ printf 'data'; le32 16; printf '\x00\x00\xc0\x3f\x00\x00\x00\xbf\x00\x00\x80\x3e\x00\x00\x00\xc0'; } >chunk-dataf
wave float-values.wav chunk-fmtf chunk-dataf

# ---------------------------------------------------------------- MP3 with tags
# An ID3v2.4 tag with a footer in front (its 20-byte frame area is padding), an ID3v1 tag behind.
{ printf 'ID3\x04\x00\x10'; printf '\x00\x00\x00\x14'; head -c 20 /dev/zero;
  printf '3DI\x04\x00\x10\x00\x00\x00\x14'; cat sine.mp3;
  printf 'TAG'; head -c 125 /dev/zero | tr '\0' 'x'; } >tagged.mp3

# ---------------------------------------------------------------- broken files
# Each must be refused with -1 and a line in the log, never read beyond its end.
head -c $((44 + pcmBytes / 2)) layout-plain.wav >broken-data-past-end.wav
{ printf 'RIFF'; le32 100; printf 'WAVE'; cat chunk-fmt; printf 'junk'; le32 2000000000; cat chunk-data; } >broken-chunk-size.wav
{ printf 'RIFF'; le32 100; printf 'WAVE'; printf 'fmt '; le32 4000; le16 1; le16 2; } >broken-fmt-size.wav
head -c 30 layout-plain.wav >broken-header-only.wav
head -c 3000 sine.ogg >broken-ogg-cut-header.ogg
{ printf '\xff\xfe\x90\x00'; cat sine.mp3; } >broken-mp3-bad-header.mp3
head -c 100 sine.mp3 >broken-mp3-short.mp3
printf 'RIFF' >broken-four-bytes.wav
: >broken-empty.wav

rm -f chunk-* s24.raw
echo ok >manifest.txt
