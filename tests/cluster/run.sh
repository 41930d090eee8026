#!/usr/bin/env bash
# Runs the scale-out recipes of examples/cluster/ for real and checks them
# against one korvint process over the same list:
#
#   - a one-node Slurm started here (munged, slurmctld, slurmd; no systemd)
#     runs korvint-array.sbatch as its README submits it;
#   - GNU parallel runs korvint-parallel.sh over local job slots.
#
# Each must write exactly the single-process outputs, fail exactly the parts
# that hold a bad image and name those images, and succeed when only the
# failed parts are run again after the images are fixed.
#
#   bash tests/cluster/run.sh
#
# KORVINT_BUILD_DIR=DIR  use (and bring up to date) the korvint of this CMake
#                        build directory instead of building build/release.
# CI=true                a machine where the test cannot run fails it instead
#                        of skipping it.
set -Eeuo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
examples=$repo/examples/cluster
started=$(date +%s%N)
# note TEXT: a progress line with the time since the start.
note() {
    local ms=$((($(date +%s%N) - started) / 1000000))
    printf 'cluster test: %3d.%03d s  %s\n' $((ms / 1000)) $((ms % 1000)) "$*"
}

skip() {
    if [ "${CI:-}" = true ]; then
        echo "cluster test cannot run: $* (required when CI=true)" >&2
        exit 1
    fi
    echo "cluster test skipped: $*"
    exit 0
}

[ "$(id -u)" -eq 0 ] || skip "needs root to install packages and to start munged, slurmctld and slurmd"
command -v apt-get >/dev/null 2>&1 && command -v dpkg-query >/dev/null 2>&1 ||
    skip "needs Debian's apt-get and dpkg-query"

# --- packages -----------------------------------------------------------------

is_installed() {
    dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null | grep -qx installed
}
missing=()
for pkg in slurmctld slurmd slurm-client munge parallel g++ make cmake libtiff-dev; do
    is_installed "$pkg" || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "cluster test: installing ${missing[*]}"
    # Recommends would bring a mail server and more; none of it is needed.
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
        skip "cannot install ${missing[*]}"
fi

# Settings of a surrounding Slurm job or of the caller's GNU parallel would
# change what the commands below do.
unset PARALLEL $(compgen -e | grep -E '^(SLURM|SBATCH|SQUEUE|SINFO|SCONTROL|SACCT)_') || true

# --- korvint --------------------------------------------------------------------

if [ -n "${KORVINT_BUILD_DIR:-}" ]; then
    build=$(cd "$KORVINT_BUILD_DIR" && pwd)
else
    build=$repo/build/release
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVINT_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target korvint -j2 >/dev/null
korvint=$build/src/driver/korvint
[ -x "$korvint" ] || { echo "cluster test: no korvint at $korvint" >&2; exit 1; }
export KORVINT=$korvint

# --- checks ---------------------------------------------------------------------

passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() {
    failed=$((failed + 1))
    echo "cluster test FAILED: $*" >&2
}
# check DESCRIPTION COMMAND...: the command's success is the check.
check() {
    local what=$1
    shift
    if "$@"; then pass; else fail "$what"; fi
}
# Checks that later steps cannot do without end the run at once.
die() {
    fail "$*"
    exit 1
}

# --- a private one-node Slurm ---------------------------------------------------

source "$repo/tests/cluster/slurm_node.sh"
jobs=()   # submitted job IDs, cancelled if the test ends early

cleanup() {
    local status=$?
    set +e
    trap - ERR
    slurm_node_stop "${jobs[@]}"
    [ -n "$slurm_dir" ] || return
    if [ "$status" -eq 0 ] && [ "$failed" -eq 0 ]; then
        rm -rf "$slurm_dir"
    else
        echo "cluster test: logs and work files kept in $slurm_dir" >&2
        tail -n 5 "$slurm_dir"/log/*.log >&2 2>/dev/null
    fi
}
trap cleanup EXIT
# set -e ends the test on an unexpected failure; say where (subshells whose
# failure is handled stay quiet).
trap '[ "$BASHPID" != "$$" ] || echo "cluster test: line $LINENO: \"$BASH_COMMAND\" failed" >&2' ERR
trap 'exit 130' INT TERM

slurm_node_start
tmp=$slurm_dir   # the test's work files go beside the daemons' logs
note "one-node Slurm up"

# --- the images ---------------------------------------------------------------

# A few hundred small images of the kinds the reader meets most, some in
# subdirectories, all different (make_images.cpp).
g++ -std=c++20 -O1 "$repo/tests/cluster/make_images.cpp" -ltiff -o "$tmp/make_images"

le() { # VALUE BYTES: VALUE as BYTES little-endian bytes
    local k b s=
    for ((k = 0; k < $2; k++)); do
        printf -v b '\\x%02x' $((($1 >> (8 * k)) & 255))
        s+=$b
    done
    printf "$s"
}
# An 8-bit uncompressed image with its directory before its one strip, of which
# only the first half is in the file.
make_cut_image() { # PATH
    local path=$1 w=16 h=8 tag
    {
        printf 'II'; le 42 2; le 8 4
        le 8 2
        for tag in "256 4 $w" "257 4 $h" "258 3 8" "259 3 1" "262 3 1" "273 4 110" "278 4 $h" "279 4 $((w * h))"; do
            set -- $tag
            le "$1" 2; le "$2" 2; le 1 4
            if [ "$2" = 3 ]; then le "$3" 2; le 0 2; else le "$3" 4; fi
        done
        le 0 4
        head -c $((w * h / 2)) /dev/urandom
    } >"$path"
}

parts=$(sed -n 's/^parts=\([0-9][0-9]*\).*/\1/p' "$examples/korvint-array.sbatch")
[ -n "$parts" ] || die "korvint-array.sbatch sets no parts=N"

image_name() { # INDEX: sets name (no subshell: this runs for every image)
    local dir
    case $(($1 % 10)) in 3) dir=a/ ;; 7) dir=b/c/ ;; *) dir= ;; esac
    printf -v name '%simg%03d.tif' "$dir" "$1"
}

src=$tmp/src
mkdir -p "$src/a" "$src/b/c"
# The bad names land at these distinct positions of the list: two in one part,
# one in another, so that a part with two bad images and the parts without
# any are all tried.
bad_at=(21 $((21 + 6 * parts)) 250)
bad_names=(missing.tif a/not-a-tiff.tif b/c/cut-strip.tif)
distinct=0 j=0
for i in $(seq 0 299); do
    if [ "$j" -lt "${#bad_at[@]}" ] && [ "$distinct" -eq "${bad_at[j]}" ]; then
        echo "${bad_names[j]}" >&3
        j=$((j + 1)) distinct=$((distinct + 1))
    fi
    image_name "$i"
    echo "$i $src/$name"
    # Mixed white space, and some names listed twice: every occurrence of a
    # name goes with its part.
    case $((i % 4)) in 1) printf '%s\t' "$name" >&3 ;; *) printf '%s\n' "$name" >&3 ;; esac
    distinct=$((distinct + 1))
    if [ $((i % 97)) -eq 50 ]; then
        image_name $((i - 37))
        echo "$name" >&3
    fi
done 3>"$src/images.lst" | "$tmp/make_images"
echo 'this is not a TIFF file' >"$src/a/not-a-tiff.tif"
make_cut_image "$src/b/c/cut-strip.tif"
# The same names made good, for the runs after the fix.
mkdir -p "$tmp/fixed/a" "$tmp/fixed/b/c"
for j in "${!bad_names[@]}"; do echo "$((1000 + j)) $tmp/fixed/${bad_names[j]}"; done | "$tmp/make_images"

# "PART NAME" for every distinct name: the i-th distinct name goes to part i mod N.
tr -s ' \t\r\n' '\n\n\n\n' <"$src/images.lst" |
    awk -v n="$parts" 'NF && !($0 in seen) { seen[$0] = 1; print (count++ % n), $0 }' >"$tmp/parts.map"

note "$(wc -w <"$src/images.lst") names listed, ${#bad_names[@]} of them bad"

# --- the single-process reference ----------------------------------------------

reference() { # DIR
    (cd "$1" && "$korvint" -k --failed=ref.failed --mkdir images.lst >ref.out 2>ref.err)
}
cp -a "$src" "$tmp/ref1"
status=0
reference "$tmp/ref1" || status=$?
[ "$status" -eq 1 ] || die "the reference run ended with status $status, not 1"
check "the reference run names exactly the bad images in --failed" \
    diff <(printf '%s\n' "${bad_names[@]}") "$tmp/ref1/ref.failed"

cp -a "$src" "$tmp/ref2"
cp -a "$tmp/fixed/." "$tmp/ref2/"
status=0
reference "$tmp/ref2" || status=$?
[ "$status" -eq 0 ] || die "the reference run over the fixed images ended with status $status"

# What each part's task must print, cut from a reference run: EXP/K.out (its
# progress lines), EXP/K.failed (its rejected names), EXP/K.err (its reader
# lines, each followed by -k's line saying why, and its summary), and
# EXP/failing (the parts that must fail).
expect() { # REF_DIR EXP_DIR
    mkdir -p "$2"
    awk -v n="$parts" -v dir="$2" '
        FILENAME ~ /parts\.map$/ { part[$2] = $1; next }
        FILENAME ~ /ref\.out$/   { k = part[$1]; print > (dir "/" k ".out"); converted[k]++; next }
        FILENAME ~ /ref\.failed$/ { k = part[$1]; print > (dir "/" k ".failed"); rejected[k]++; next }
        $2 == ":"                { print > (dir "/" part[$1] ".err"); next }
        $1 == "korvint:" && substr($2, 1, length($2) - 1) in part {
            print > (dir "/" part[substr($2, 1, length($2) - 1)] ".err")
        }
        END {
            for (k = 0; k < n; k++) {
                printf "korvint: %d converted, %d rejected, 0 not written\n", converted[k], rejected[k] \
                    > (dir "/" k ".err")
                printf "" > (dir "/" k ".out")
                printf "" > (dir "/" k ".failed")
                if (rejected[k]) print k > (dir "/failing")
            }
            printf "" > (dir "/failing")
        }' "$tmp/parts.map" "$1/ref.out" "$1/ref.failed" "$1/ref.err"
}
note "single-process references run"
expect "$tmp/ref1" "$tmp/exp1"
expect "$tmp/ref2" "$tmp/exp2"
failing=($(cat "$tmp/exp1/failing"))
[ "${#failing[@]}" -ge 2 ] && [ "${#failing[@]}" -lt "$parts" ] ||
    die "the bad images should fall in some parts but not all: ${failing[*]}"
[ ! -s "$tmp/exp2/failing" ] || die "the fixed images still fail"

# check_part LABEL EXP_DIR K OUT ERR: one part's logs and --failed file.
check_part() {
    local label=$1 exp=$2 k=$3
    check "$label part $k: progress lines" diff "$exp/$k.out" "$4"
    check "$label part $k: reader lines and summary" diff "$exp/$k.err" "$5"
    check "$label part $k: --failed file" diff "$exp/$k.failed" "logs/failed.$k"
}

# --- Slurm job array ------------------------------------------------------------

# wait_job ID: until no task of the job is pending, running or completing.
wait_job() {
    local deadline=$((SECONDS + 120)) left
    while :; do
        left=$(squeue -h -j "$1" -o %i) || die "squeue failed for job $1"
        [ -z "$left" ] && return
        [ "$SECONDS" -lt "$deadline" ] || die "job $1 still has tasks after 120 s: $left"
        sleep 0.2
    done
}
# submit SBATCH_ARGS...: submits as the README does and prints the job ID.
submit() {
    local out
    out=$(sbatch "$@") || die "sbatch $* failed"
    case $out in "Submitted batch job "*) ;; *) die "sbatch printed '$out'" ;; esac
    echo "${out##* }"
}
# task_state ID K: "STATE EXITCODE" of one array task, from scontrol.
task_state() {
    scontrol show job "$1_$2" |
        sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p; s/.* ExitCode=\([0-9:]*\).*/\1/p' | paste -sd ' '
}

note "Slurm job array over $parts parts"
cp -a "$src" "$tmp/slurm"
cd "$tmp/slurm"
cp "$examples/korvint-array.sbatch" .
mkdir -p logs
job=$(submit korvint-array.sbatch)
jobs+=("$job")
wait_job "$job"

check "Slurm: outputs equal the single-process run's" diff -r "$tmp/ref1/hex" hex
for ((k = 0; k < parts; k++)); do
    state=$(task_state "$job" "$k")
    if grep -qx "$k" "$tmp/exp1/failing"; then want="FAILED 1:0"; else want="COMPLETED 0:0"; fi
    check "Slurm: task $k ended '$state', not '$want'" test "$state" = "$want"
    check_part Slurm "$tmp/exp1" "$k" "logs/${job}_$k.out" "logs/${job}_$k.err"
done
# The failed task IDs as the README finds them.
again=$(scontrol -o show job "$job" |
    sed -n 's/.* ArrayTaskId=\([0-9]*\) .* JobState=FAILED .*/\1/p' | sort -n | paste -sd ,)
check "Slurm: the failed tasks are '$again', not those of the parts with bad images" \
    test "$again" = "$(IFS=,; echo "${failing[*]}")"

# Only the failed images, after fixing them, in one process (a copy of the
# batch directory, so that the tasks can be submitted again below).
cp -a "$tmp/slurm" "$tmp/slurm-images"
(
    cd "$tmp/slurm-images"
    cp -a "$tmp/fixed/." .
    cat logs/failed.* | "$korvint" -k --mkdir - >retry.out 2>retry.err
) || fail "Slurm, failed images again: status $?"
check "Slurm, failed images again: outputs equal the single-process run's over the fixed images" \
    diff -r "$tmp/ref2/hex" "$tmp/slurm-images/hex"

note "Slurm: failed tasks $again submitted again after fixing their images"
# Fix the images, then run only the failed tasks again, as the README says.
cp -a "$tmp/fixed/." .
job2=$(submit --array="$again" korvint-array.sbatch)
jobs+=("$job2")
wait_job "$job2"
check "Slurm rerun: outputs equal the single-process run's over the fixed images" \
    diff -r "$tmp/ref2/hex" hex
for k in "${failing[@]}"; do
    state=$(task_state "$job2" "$k")
    check "Slurm rerun: task $k ended '$state'" test "$state" = "COMPLETED 0:0"
    check_part "Slurm rerun" "$tmp/exp2" "$k" "logs/${job2}_$k.out" "logs/${job2}_$k.err"
done
check "Slurm rerun: only tasks $again ran" \
    test "$(ls logs | grep -c "^${job2}_.*\.out$")" -eq "${#failing[@]}"

# --- GNU parallel -------------------------------------------------------------

# joblog_exits JOBLOG: "PART EXITVAL" for each part's last entry, in part order.
joblog_exits() {
    awk -F '\t' 'NR > 1 && match($9, /--part=[0-9]+/) {
        exit_of[substr($9, RSTART + 7, RLENGTH - 7)] = $7
    } END { for (k in exit_of) print k, exit_of[k] }' "$1" | sort -n
}
# expected_exits FAILING: "PART EXITVAL" for every part, 1 for those in FAILING.
expected_exits() {
    local k
    for ((k = 0; k < parts; k++)); do
        if grep -qx "$k" "$1"; then echo "$k 1"; else echo "$k 0"; fi
    done
}

note "GNU parallel over $parts parts"
cp -a "$src" "$tmp/parallel"
cd "$tmp/parallel"
status=0
bash "$examples/korvint-parallel.sh" </dev/null || status=$?
check "parallel: exit status $status, not the ${#failing[@]} failed parts" test "$status" -eq "${#failing[@]}"
check "parallel: outputs equal the single-process run's" diff -r "$tmp/ref1/hex" hex
for ((k = 0; k < parts; k++)); do
    check_part parallel "$tmp/exp1" "$k" "logs/$k.out" "logs/$k.err"
done
check "parallel: the joblog shows exactly the failed parts" \
    diff <(expected_exits "$tmp/exp1/failing") <(joblog_exits parts.joblog)

cp -a "$tmp/fixed/." .
status=0
bash "$examples/korvint-parallel.sh" --retry-failed </dev/null || status=$?
check "parallel rerun: exit status $status" test "$status" -eq 0
check "parallel rerun: outputs equal the single-process run's over the fixed images" \
    diff -r "$tmp/ref2/hex" hex
for k in "${failing[@]}"; do
    check_part "parallel rerun" "$tmp/exp2" "$k" "logs/$k.out" "logs/$k.err"
done
check "parallel rerun: every part's last run succeeded" \
    diff <(expected_exits /dev/null) <(joblog_exits parts.joblog)
check "parallel rerun: only the failed parts ran again" \
    test "$(($(wc -l <parts.joblog) - 1))" -eq $((parts + ${#failing[@]}))

cd "$tmp"
note "done: wall time of the test"
echo "cluster: $passed passed, $failed failed"
exit $((failed > 0))
