#!/usr/bin/env bash
# Makes the image tests' data with ImageMagick: every variant the decoders claim, written by
# ImageMagick from its built-in photograph "rose:" (70 x 46), and beside each file (and each
# PngSuite file) the pixels ImageMagick reads back from it as raw 8-bit RGBA (NAME.rgba).
#
#   make-images.sh OUTDIR PNGSUITE_DIR
#
# OUTDIR/manifest.txt lists one file per line: "name width height tolerance alpha", where
# tolerance is the largest channel difference allowed (lossy codecs, 16-bit sources) and alpha is
# 2 when the decoded image must carry ImageMagick's alpha, 1 when its alpha (if it has one) must
# match, 0 when alpha is not compared.
set -euo pipefail
out=$1
suite=$2
mkdir -p "$out/suite"
cd "$out"
manifest=manifest.tmp
: >"$manifest"

# A rose whose alpha runs from 0 at the left edge to 255 at the right.
convert rose: -alpha set -channel A -fx 'i/(w-1)' +channel rose-alpha.png

# ImageMagick's reading of a file as raw RGBA: turned upright as the file's orientation says
# (TGA's bottom-up flag), and for PNG without the gamma conversion it applies to files that
# declare linear gamma (decoders of this library hand over the stored values).
reference() { # file
  local extra=()
  [[ $1 == *.png ]] && extra=(-set colorspace sRGB)
  convert "$1" -auto-orient "${extra[@]}" -depth 8 "rgba:$1.rgba"
}

add() { # [FORMAT:]name tolerance alpha convert-arguments...
  local name=$1 tol=$2 alpha=$3 prefix=
  shift 3
  if [[ $name == *:* ]]; then
    prefix=${name%%:*}:
    name=${name#*:}
  fi
  convert "$@" "$prefix$name"
  reference "$name"
  echo "$name $(identify -format '%w %h' "$name") $tol $alpha" >>"$manifest"
}

# BMP: 1, 4, 8 bits (plain and RLE8), 16 bits with bit fields (5-5-5, 5-6-5, 4-4-4-4 with
# alpha), 24 bits, 32 bits (plain with alpha, bit fields with alpha); both header sizes.
# 4-bit fields: the decoder repeats the top bits (v x 17), ImageMagick shifts (v x 16).
add BMP3:bmp1.bmp 0 0 rose: -monochrome
add bmp1v4.bmp 0 0 rose: -monochrome
add BMP3:bmp4.bmp 0 0 rose: -colors 16
add bmp4v5.bmp 0 0 rose: -colors 16 -type Palette
add BMP3:bmp8.bmp 0 0 rose: -colors 200
add bmp8v5.bmp 0 0 rose: -colors 200 -type Palette
add BMP3:bmp8rle.bmp 0 0 rose: -colors 200 -compress RLE
add bmp8rlev5.bmp 0 0 rose: -colors 40 -compress RLE
add bmp16x555.bmp 0 0 rose: -define bmp:subtype=RGB555
add bmp16r565.bmp 0 0 rose: -define bmp:subtype=RGB565
add bmp16a4444.bmp 15 2 rose-alpha.png -define bmp:subtype=ARGB4444
add BMP3:bmp24.bmp 0 0 rose: -type TrueColor
add BMP3:bmp32.bmp 0 2 rose-alpha.png -define bmp3:alpha=true
add bmp32v5.bmp 0 2 rose-alpha.png

# TGA: true colour 24 and 32 bits, grey and colour-mapped, each plain and run-length coded.
add tga24.tga 0 0 rose:
add tga24rle.tga 0 0 rose: -compress RLE
add tga32.tga 0 2 rose-alpha.png
add tga32rle.tga 0 2 rose-alpha.png -compress RLE
add tgagrey.tga 0 0 rose: -type Grayscale
add tgagreyrle.tga 0 0 rose: -type Grayscale -compress RLE
add tgamap.tga 0 0 rose: -colors 200 -type Palette
add tgamaprle.tga 0 0 rose: -colors 200 -type Palette -compress RLE

# DDS: DXT1, DXT3, DXT5 (block-compressed: within the codec's rounding) and uncompressed, with
# and without alpha, a size that is no multiple of 4, and mip chains down to 1 x 1.
add dxt1.dds 8 0 rose: -define dds:compression=dxt1 -define dds:mipmaps=0
add dxt3.dds 8 2 rose-alpha.png -define dds:compression=dxt3 -define dds:mipmaps=0
add dxt5.dds 8 2 rose-alpha.png -define dds:compression=dxt5 -define dds:mipmaps=0
add dxt5mips.dds 8 2 rose-alpha.png -resize 16x4! -define dds:compression=dxt5 -define dds:mipmaps=4
add dds24.dds 0 0 rose: -define dds:compression=none -define dds:mipmaps=0
add dds32.dds 0 2 rose-alpha.png -define dds:compression=none -define dds:mipmaps=0
add dds24mips.dds 0 0 rose: -resize 64x32! -define dds:compression=none -define dds:mipmaps=3

# JPEG: baseline, progressive, grey and CMYK (within the codec's rounding).
add baseline.jpg 3 0 rose: -quality 90
add progressive.jpg 3 0 rose: -quality 90 -interlace Plane
add grey.jpg 3 0 rose: -colorspace Gray -quality 90
add cmyk.jpg 3 0 rose: -colorspace CMYK -quality 95

# PNG: palette, grey, 16 bits per channel, interlaced, with alpha.
add PNG8:palette.png 0 0 rose: -colors 200
add grey.png 0 0 rose: -colorspace Gray
add PNG48:rgb16.png 1 0 rose: -depth 16
add PNG64:rgba16.png 1 2 rose-alpha.png -depth 16
add interlaced.png 0 0 rose: -interlace PNG
add PNG32:rgba.png 0 2 rose-alpha.png

# PngSuite: libpng's copy holds only valid files.
for f in "$suite"/*.png "$suite"/interlaced/*.png; do
  [ -f "$f" ] || continue
  name=suite/$(basename "$f")
  cp "$f" "$name"
  reference "$name"
  # 16-bit sources are cut to 8 bits by the decoder and rounded by ImageMagick.
  tol=0
  [ "$(identify -format '%z' "$name")" = 16 ] && tol=1
  echo "$name $(identify -format '%w %h' "$name") $tol 1" >>"$manifest"
done

mv "$manifest" manifest.txt
