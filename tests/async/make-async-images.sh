#!/usr/bin/env bash
# Makes the asynchronous-loading tests' files: one 640 x 480 picture (ImageMagick's built-in
# photograph "rose:", enlarged) in each format family the loaders read, one with an alpha
# gradient, one with pure black blocks (the graphics' transparent colour), sounds made with sox,
# and broken files of each kind.
#
#   make-async-images.sh OUTDIR
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
convert rose: -resize '640x480!' photo.png
convert photo.png -quality 90 photo.jpg
convert photo.png -type TrueColor BMP3:photo.bmp
convert photo.png photo.tga
convert photo.png \( -size 480x640 gradient: -rotate 90 \) -alpha off -compose CopyOpacity -composite alpha.png
convert photo.png -fill black -draw 'rectangle 40,30 250,200' -draw 'rectangle 400,300 639,479' \
  -type TrueColor BMP3:keyed.bmp
# Sounds: 16-bit stereo WAVE, 8-bit mono WAVE, Ogg Vorbis.
sox -n -r 44100 -c 2 -b 16 -e signed-integer sine.wav synth 1 sine 440 vol 0.5
sox -n -r 22050 -c 1 -b 8 -e unsigned-integer u8.wav synth 0.5 sine 660 vol 0.5
sox -n -r 44100 -c 2 tone.ogg synth 1.5 sine 330 vol 0.5
# Broken: cut short, or no image at all.
head -c 300 photo.png > broken.png
printf 'this is not an image\n' > notimage.png
head -c 30 sine.wav > broken.wav
touch stamp
