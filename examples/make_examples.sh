#!/usr/bin/env bash
# Regenerates the example images in examples/ and examples/list.txt.
#
#   bash examples/make_examples.sh
#
# The images are committed, so this is only needed after changing
# make_examples.cpp. make_examples writes the uncompressed images; tiffcp
# derives the compressed ones from two of them.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here/.."
bash scripts/deps.sh

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# shellcheck disable=SC2046  # pkg-config prints several words on purpose
g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -o "$work/make_examples" "$here/make_examples.cpp" \
    $(pkg-config --cflags --libs libtiff-4)
"$work/make_examples" "$work"

for name in gradient8.tif circle1-mm.tif rings4-lsb.tif ripple12-mm.tif ramp16.tif; do
    cp "$work/$name" "$here/$name"
done
# LZW with horizontal differencing (predictor 2), big-endian, 16 rows per strip.
tiffcp -B -c lzw:2 -r 16 "$work/ramp16.tif" "$here/ramp16-lzw-mm.tif"
# PackBits, 8 rows per strip; the source has no ImageDescription.
tiffcp -c packbits -r 8 "$work/lettering8.tif" "$here/lettering8-packbits.tif"

cat > "$here/list.txt" <<'LIST'
gradient8.tif
circle1-mm.tif
rings4-lsb.tif
ripple12-mm.tif
ramp16.tif
ramp16-lzw-mm.tif
lettering8-packbits.tif
LIST
echo "examples written to $here"
