#!/usr/bin/env bash
# Makes the asynchronous-loading tests' image files with ImageMagick: one 640 x 480 picture (its
# built-in photograph "rose:", enlarged) in each format family the soft images read, and one with
# an alpha gradient.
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
touch stamp
