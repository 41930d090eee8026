#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs both at once for about a minute
# over its seeds and the kept regression files (fuzz_lenient over the
# instrumented libtiff of fuzz/build_libtiff.sh when that has been built). Exits non-zero on any finding
# (crash, sanitizer report, leak, out-of-memory, timeout) or build failure;
# the finding's input is left in the artifacts directory it names.
#
#   bash fuzz/smoke.sh               # build/fuzz, 60 s
#   FUZZ_SECONDS=600 FUZZ_BUILD=/tmp/fuzz bash fuzz/smoke.sh
#
# Needs clang-14 and libclang-rt-14-dev (bash scripts/deps.sh clang-14 libclang-rt-14-dev).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
build=${FUZZ_BUILD:-$root/build/fuzz}
seconds=${FUZZ_SECONDS:-60}
cxx=${FUZZ_CXX:-clang++-14}

libtiff=$root/build/libtiff-fuzz/install
[ -f "$libtiff/lib/libtiff.a" ] || libtiff=""
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVINT_FUZZ=ON -DKORVINT_TESTS=OFF -DKORVINT_SANITIZE=ON -DKORVINT_FUZZ_LIBTIFF="$libtiff" >/dev/null
cmake --build "$build" -j2 --target fuzz_read_image fuzz_lenient

# New inputs go to a corpus inside the build tree; the checked-in seeds and
# regression files are only read.
corpus=$build/corpus
artifacts=$build/artifacts
mkdir -p "$corpus" "$artifacts"
rm -f "$artifacts"/*

# The two targets run side by side, one core each.
"$build/fuzz/fuzz_read_image" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=5 -max_len=65536 \
    -dict="$root/fuzz/tiff.dict" -artifact_prefix="$artifacts/" -print_final_stats=1 \
    "$corpus" "$root/fuzz/seeds" "$root/tests/regressions" &
reader=$!
mkdir -p "$corpus-lenient"
"$build/fuzz/fuzz_lenient" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=5 -max_len=65536 \
    -dict="$root/fuzz/tiff.dict" -artifact_prefix="$artifacts/" -print_final_stats=1 \
    "$corpus-lenient" "$root/fuzz/seeds-lenient" "$root/fuzz/seeds" "$root/tests/regressions" &
lenient=$!
status=0
wait "$reader" || status=$?
wait "$lenient" || status=$?

if [ "$status" -ne 0 ] || [ -n "$(ls -A "$artifacts")" ]; then
    echo "fuzz smoke run: finding (status $status); inputs in $artifacts:" >&2
    ls -l "$artifacts" >&2
    exit 1
fi
echo "fuzz smoke run: no finding in $seconds s"
