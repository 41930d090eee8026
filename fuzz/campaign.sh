#!/usr/bin/env bash
# A long fuzzing campaign on one core that keeps going after a finding:
# libFuzzer's fork mode with a single worker, every crash, leak,
# out-of-memory and timeout saved to the artifacts directory, the growing
# corpus kept between campaigns. Prints libFuzzer's last status line and the
# list of findings at the end; exits non-zero when there was any.
#
#   bash fuzz/campaign.sh [MINUTES]          # default 30
#   FUZZ_BUILD=/tmp/fuzz FUZZ_WORK=/tmp/fuzz-campaign bash fuzz/campaign.sh 60
#   FUZZ_TARGET=fuzz_lenient bash fuzz/campaign.sh   # the libtiff path
#   FUZZ_RSS_MB=512 bash fuzz/campaign.sh 20           # a tighter memory limit
#
# Also prints the peak resident memory of the largest fuzzing process.
#
# Smoke runs (fuzz/smoke.sh) build the target; this script reuses that build
# or makes it the same way.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
minutes=${1:-30}
build=${FUZZ_BUILD:-$root/build/fuzz}
target=${FUZZ_TARGET:-fuzz_read_image}
work=${FUZZ_WORK:-$build/campaign}
[ "$target" = fuzz_read_image ] || work=${FUZZ_WORK:-$build/campaign-$target}
cxx=${FUZZ_CXX:-clang++-14}
seeds=("$root/fuzz/seeds")
[ "$target" = fuzz_lenient ] && seeds=("$root/fuzz/seeds-lenient" "$root/fuzz/seeds")

libtiff=$root/build/libtiff-fuzz/install
[ -f "$libtiff/lib/libtiff.a" ] || libtiff=""
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVINT_FUZZ=ON -DKORVINT_TESTS=OFF -DKORVINT_SANITIZE=ON -DKORVINT_FUZZ_LIBTIFF="$libtiff" >/dev/null
cmake --build "$build" -j2 --target "$target"

mkdir -p "$work/corpus" "$work/artifacts"
log=$work/fuzz.log
echo "campaign: $minutes min, log $log, corpus $work/corpus, findings $work/artifacts"

status=0
rss_mb=${FUZZ_RSS_MB:-2048}
# /usr/bin/time sees the largest of the fork-mode jobs it waits for.
/usr/bin/time -f "%M" -o "$work/peak_rss_kib" "$build/fuzz/$target" \
    -fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
    -max_total_time=$((minutes * 60)) -rss_limit_mb="$rss_mb" -timeout=5 -max_len=65536 \
    -dict="$root/fuzz/tiff.dict" -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
    "$work/corpus" "${seeds[@]}" "$root/tests/regressions" >"$log" 2>&1 || status=$?

grep -E '^#[0-9]+: cov:' "$log" | tail -n 1 || true
echo "corpus files: $(find "$work/corpus" -type f | wc -l)"
echo "peak RSS: $(($(tail -n 1 "$work/peak_rss_kib" | tr -dc 0-9) / 1024)) MiB (limit $rss_mb MiB)"
if [ -n "$(ls -A "$work/artifacts")" ]; then
    echo "findings:"
    ls -l "$work/artifacts"
    exit 1
fi
[ "$status" -eq 0 ] || { echo "fuzzer ended with status $status (see $log)"; exit 1; }
echo "no finding"
