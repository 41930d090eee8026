#!/usr/bin/env bash
# Writes the seeds of fuzz_lenient into fuzz/seeds-lenient/: small images
# from fuzz/seeds/ recompressed by tiffcp with every codec and layout the
# lenient path takes (Deflate, LZMA, ZSTD, LERC, JPEG, G3, G4, tiles,
# BigTIFF, one-sample planar images, tiles that exceed the image). Run it
# again after changing the list.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
out=seeds-lenient
mkdir -p "$out"
rm -f "$out"/*.tif
g8=seeds/corpus-bitmiracle-libtiff.net-tiger-minisblack-strip-08.tif
g1=seeds/corpus-bitmiracle-libtiff.net-tiger-minisblack-strip-01.tif
g16=seeds/corpus-pillow-16bit.cropped.tif

make() {  # name source tiffcp-options...
    local name=$1 src=$2
    shift 2
    tiffcp -r 16 "$@" "$src" "$out/$name.tif"
}
make zip-08 "$g8" -c zip:2
make zip-16 "$g16" -c zip
make lzma-08 "$g8" -c lzma
make zstd-16 "$g16" -c zstd
make lerc-08 "$g8" -c lerc
make jpeg-08 "$g8" -c jpeg
make g3-01 "$g1" -c g3
make g3-2d-01 "$g1" -c g3:2d
make g4-01 "$g1" -c g4
make g4-lsb-01 "$g1" -c g4 -f lsb2msb
make tiles-08 "$g8" -t -w 16 -l 16
make tiles-zip-16 "$g16" -t -w 16 -l 32 -c zip
make tiles-g4-01 "$g1" -t -w 32 -l 16 -c g4
make tiles-jpeg-08 "$g8" -t -w 32 -l 32 -c jpeg
make bigtiff-lzw-08 "$g8" -8 -c lzw
make bigtiff-tiles-zstd-08 "$g8" -8 -t -w 16 -l 16 -c zstd
make separate-zip-08 "$g8" -p separate -c zip
make packbits-16 "$g16" -c packbits
# Tiles that exceed the image: far longer, far wider, or both.
make tiles-tall-zstd-16 "$g16" -t -w 16 -l 4096 -c zstd
make tiles-tall-zip-08 "$g8" -t -w 32 -l 2048 -c zip:2
make tiles-wide-zip-08 "$g8" -t -w 4096 -l 16 -c zip
make tiles-both-lzma-01 "$g1" -t -w 1024 -l 1024 -c lzma
make tiles-tall-g4-01 "$g1" -t -w 32 -l 8192 -c g4
ls -l "$out"
