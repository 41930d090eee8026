#!/usr/bin/env bash
# Times --pages=all on stacks against the same pages as separate one-page
# files listed in one run, at the default -j, and prints a Markdown table of
# median times, their ratio and peak memory (also at -j 1, where a page in
# a stack and a page in a file are the same work). Run by hand:
#
#   bench/pages.sh [KORVINT] [RUNS]
#
# KORVINT defaults to build/release/src/driver/korvint; RUNS to 5. The
# workloads: 200 pages of 1024 x 1024 16-bit LZW with differencing, and 100
# pages of 1024 x 1024 8-bit PackBits (made once in build/bench-pages/ with
# /usr/bin/python3's numpy and tiffcp). Targets: a stack takes at most 1.1 x
# the time of its pages as files, and at most 24 MiB of peak memory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
korvint=${1:-$root/build/release/src/driver/korvint}
runs=${2:-5}
data=$root/build/bench-pages
korvint=$(realpath "$korvint" 2>/dev/null || echo "$korvint")
[[ -x $korvint ]] || { echo "bench/pages.sh: no korvint at $korvint (build it first)" >&2; exit 1; }
command -v tiffcp >/dev/null || { echo "bench/pages.sh: tiffcp (libtiff-tools) is needed" >&2; exit 1; }

make_pages() {  # NAME PAGES BITS COMPRESSION
    local name=$1 pages=$2 bits=$3 compression=$4 dir=$data/$1
    [[ -f $dir/stack.tif ]] && return
    mkdir -p "$dir/raw" "$dir/files"
    /usr/bin/python3 - "$dir/raw" "$pages" "$bits" <<'EOF'
import sys, numpy as np
out, pages, bits = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
y, x = np.mgrid[0:1024, 0:1024]
for p in range(pages):
    a = ((x * 3 + y * 5 + p * 17) % (1 << bits)).astype(np.uint16 if bits == 16 else np.uint8)
    a = a ^ ((x * y + p) % 7).astype(a.dtype)  # some texture, not a pure ramp
    # A minimal uncompressed one-strip TIFF, little-endian.
    w = h = 1024
    data = a.tobytes()
    entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 1, bits), (259, 3, 1, 1), (262, 3, 1, 1),
               (273, 4, 1, 8), (277, 3, 1, 1), (278, 4, 1, h), (279, 4, 1, len(data))]
    ifd = 8 + len(data) + (len(data) & 1)
    body = bytearray(b'II*\0' + ifd.to_bytes(4, 'little') + data + b'\0' * (len(data) & 1))
    body += len(entries).to_bytes(2, 'little')
    for tag, typ, count, value in entries:
        body += tag.to_bytes(2, 'little') + typ.to_bytes(2, 'little') + count.to_bytes(4, 'little')
        body += value.to_bytes(2, 'little') + b'\0\0' if typ == 3 else value.to_bytes(4, 'little')
    body += b'\0\0\0\0'
    open(f'{out}/p{p:03}.tif', 'wb').write(body)
EOF
    local f
    for f in "$dir"/raw/p*.tif; do tiffcp -c "$compression" -r 16 "$f" "$dir/files/$(basename "$f")"; done
    tiffcp "$dir"/files/p*.tif "$dir/stack.tif"
    rm -r "$dir/raw"
    (cd "$dir" && printf '%s\n' files/p*.tif > files.lst && echo stack.tif > stack.lst)
}

# Median seconds of RUNS runs, and the largest peak RSS in KiB: "SECONDS KIB".
measure() {  # DIR LIST ARGS...
    local dir=$1 list=$2
    shift 2
    local times=() peak=0 i t kib
    for ((i = 0; i <= runs; i++)); do
        rm -rf "$dir/hex"
        mkdir -p "$dir/hex"
        local start end
        start=$(date +%s.%N)
        /usr/bin/time -f %M -o "$dir/rss" "$korvint" --mkdir "$@" "$dir/$list" >/dev/null
        end=$(date +%s.%N)
        kib=$(cat "$dir/rss")
        ((kib > peak)) && peak=$kib
        ((i == 0)) && continue  # warmup
        times+=("$(echo "$end - $start" | bc -l)")
    done
    t=$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
    echo "$t $peak"
}

make_pages w16-lzw-pred 200 16 lzw:2
make_pages w8-packbits 100 8 packbits

echo "CPU: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) CPUs; korvint $korvint; median of $runs runs"
echo
echo "| workload | -j | pages as files (s) | --pages=all stack (s) | ratio (target <= 1.1) | stack peak RSS (MiB, target <= 24) |"
echo "|---|---|---|---|---|---|"
for w in w16-lzw-pred w8-packbits; do
    dir=$data/$w
    for jobs in default 1; do
        args=()
        [[ $jobs == default ]] || args=(-j "$jobs")
        read -r files_s _ < <(cd "$dir" && measure "$dir" files.lst "${args[@]}")
        read -r stack_s stack_kib < <(cd "$dir" && measure "$dir" stack.lst --pages=all "${args[@]}")
        printf '| %s | %s | %.3f | %.3f | %.2f | %.1f |\n' "$w" "$jobs" "$files_s" "$stack_s" \
            "$(echo "$stack_s / $files_s" | bc -l)" "$(echo "$stack_kib / 1024" | bc -l)"
    done
done
