#!/usr/bin/env bash
# Builds korvint with its test suite and runs every test, twice: once in a
# normal build with warnings as errors, once under AddressSanitizer and
# UndefinedBehaviorSanitizer; then the black-box tests again against a
# ThreadSanitizer build of the binary, and against the generic POSIX build
# (no Linux-only calls: what macOS and the BSDs use); then a short fuzzing run; then the scale-out
# recipes on a one-node Slurm and GNU parallel (tests/cluster/run.sh); then
# the Windows build, its tests and the black-box tests under Wine, and the
# Windows zip (scripts/windows.sh, one wineserver for the stage). Exits
# non-zero as soon as a build, a test or the fuzzer fails.
#
#   bash scripts/test.sh
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/deps.sh

if [ ! -d ../shared/corpus ]; then
    if [ "${CI:-}" = true ]; then
        echo "test.sh: ../shared/corpus is missing; CI needs the corpus beside the repository" >&2
        exit 1
    fi
    echo "note: ../shared/corpus is not beside the repository: the corpus walk is skipped"
fi

# Each stage heading shows the seconds spent so far, so a slow stage stands out in CI logs.
stage() {
    echo
    echo "=== $* (at ${SECONDS} s) ==="
}

# Line tables only (-g1): enough for the sanitizers' reports and a debugger's
# backtrace, and a third less compile time than full debug information.
build_type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

stage "build/test: RelWithDebInfo, warnings as errors"
cmake -S . -B build/test "${build_type[@]}" -DKORVINT_WERROR=ON -DKORVINT_TESTS=ON
cmake --build build/test -j2
ctest --test-dir build/test --output-on-failure -j2

stage "build/asan: RelWithDebInfo, AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build/asan "${build_type[@]}" -DKORVINT_WERROR=ON -DKORVINT_TESTS=ON \
    -DKORVINT_SANITIZE=ON
cmake --build build/asan -j2
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan --output-on-failure -j2

stage "build/tsan: the korvint binary under ThreadSanitizer, run by the black-box tests of build/test"
# Only the binary needs the instrumentation: the black-box tests start it as a
# child, and a race reported there makes it exit 66, which its test sees.
cmake -S . -B build/tsan "${build_type[@]}" -DKORVINT_WERROR=ON -DKORVINT_TESTS=OFF -DKORVINT_TSAN=ON
cmake --build build/tsan -j2 --target korvint
# GCC's ThreadSanitizer cannot map its shadow memory when address-space
# randomisation uses more than 28 bits; without randomisation it always can.
KORVINT_TEST_BINARY="$PWD/build/tsan/src/driver/korvint" \
    TSAN_OPTIONS="exitcode=66 halt_on_error=1 second_deadlock_stack=1" \
    setarch "$(uname -m)" -R \
    ctest --test-dir build/test --output-on-failure -j2 -L cli

stage "build/posix: the binary on the generic POSIX layer, run by the black-box tests of build/test"
# -DKORVINT_PLATFORM=posix leaves out linux.cpp: a named temporary replaced
# with rename, the CPU count from sysconf, no /proc or cgroup files.
cmake -S . -B build/posix "${build_type[@]}" -DKORVINT_WERROR=ON -DKORVINT_TESTS=OFF -DKORVINT_PLATFORM=posix
cmake --build build/posix -j2 --target korvint
# Left out: the tests of what only Linux does (an older output swapped out
# by an exchanging rename, an unnamed temporary given its name by linkat).
KORVINT_TEST_BINARY="$PWD/build/posix/src/driver/korvint" \
    ctest --test-dir build/test --output-on-failure -j2 -L cli \
    -E '^Failures(\.OlderOutputThatCannotBeRemovedIsNamed|/Interrupted\.LeavesNoTemporaryFile/(Term|Int)WhileTheNameIsGiven)'

stage "fuzz smoke run: libFuzzer over the seeds and the kept findings, about 60 s"
bash scripts/deps.sh clang-14 libclang-rt-14-dev
bash fuzz/smoke.sh

stage "cluster: the Slurm job array and GNU parallel recipes of examples/cluster/, run for real"
KORVINT_BUILD_DIR=build/test bash tests/cluster/run.sh

stage "windows: korvint.exe cross-built, tested under Wine against build/test's black-box tests, zipped"
# A fresh clone builds the Windows libraries first (about 5 min; kept in
# build/windows-deps/ for the next run).
KORVINT_LINUX_BUILD="$PWD/build/test" bash scripts/windows.sh

stage "all tests passed"
