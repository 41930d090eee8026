#!/usr/bin/env bash
# Builds Debian's libtiff from its source package with the fuzz build's
# sanitizers and coverage, as a static library under build/libtiff-fuzz/,
# for fuzz_lenient (configure with -DKORVINT_FUZZ_LIBTIFF=<that prefix>;
# fuzz/smoke.sh and fuzz/campaign.sh do so when it is there).
#
#   bash fuzz/build_libtiff.sh
#
# Needs deb-src entries in apt's sources (apt-get source; as root it adds
# them with scripts/deb_src.sh when there are none), clang-14 and the codec
# libraries libtiff-dev depends on. Debian's security archive may no
# longer hold the source of the installed revision: the newest revision apt
# offers is taken.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
work=$root/build/libtiff-fuzz
prefix=$work/install
cc=${FUZZ_CC:-clang-14}

mkdir -p "$work"
if [ ! -d "$work/src" ] && [ -z "$(apt-cache showsrc tiff 2>/dev/null)" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "build_libtiff.sh: apt has no deb-src entries; as root, bash scripts/deb_src.sh adds them, then run apt-get update" >&2
        exit 1
    fi
    bash scripts/deb_src.sh
    apt-get update
fi
cd "$work"
if [ ! -d src ]; then
    rm -rf download && mkdir download && cd download
    fetched=""
    for version in $(apt-cache showsrc tiff | sed -n 's/^Version: //p' | sort -rV); do
        if apt-get source -q --download-only "tiff=$version" >/dev/null 2>&1; then
            fetched=$version
            break
        fi
    done
    if [ -z "$fetched" ]; then
        echo "build_libtiff.sh: apt-get source tiff failed (are there deb-src entries?)" >&2
        exit 1
    fi
    dpkg-source -x ./*.dsc ../src >/dev/null
    cd ..
    echo "libtiff source: Debian tiff $fetched"
fi

flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all"
cmake -S src -B build -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="${cc/clang/clang++}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DBUILD_SHARED_LIBS=OFF -Dcxx=OFF -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF \
    -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build build -j2
cmake --install build >/dev/null
echo "instrumented libtiff in $prefix"
