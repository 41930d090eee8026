#!/usr/bin/env bash
# Builds korvint in release mode and converts the bundled example images.
#
#   bash scripts/example.sh
#
# The outputs land in examples/hex/; korvint prints one progress line per
# image and this script exits with korvint's own status.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/deps.sh

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKORVINT_TESTS=OFF
cmake --build build/release -j2

# korvint writes below ./hex of its working directory and never creates it.
mkdir -p examples/hex
cd examples
exec ../build/release/src/driver/korvint list.txt
