#!/usr/bin/env bash
# Builds the libraries korvint.exe links, for 64-bit Windows, from Debian's
# own source packages with the MinGW-w64 cross compiler: libtiff with zlib
# (Debian's libz-mingw-w64-dev) and the codecs --lenient reads beyond it
# (zstd, xz's LZMA, libjpeg-turbo, and libdeflate for Deflate), all static, installed under
# build/windows-deps/install with their licence texts in share/licenses/.
#
#   bash scripts/windows_deps.sh
#
# A library is rebuilt only when its source version or its build settings
# change (a stamp per library), so a second run costs a few seconds. Needs
# deb-src entries in apt's sources (apt-get source); scripts/windows.sh
# installs the compilers first. Debian's security archive may no longer hold
# the source of a revision it lists: the newest revision apt can fetch is taken.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
work=$root/build/windows-deps
prefix=$work/install
toolchain=$root/cmake/mingw-w64-x86_64.cmake
mkdir -p "$work/src" "$work/build" "$work/stamps" "$prefix/share/licenses"

# fetch PACKAGE: unpacks the newest fetchable revision of a Debian source
# package into $work/src/PACKAGE (once) and prints its version.
fetch() {
    local package=$1 dir=$work/src/$1
    if [ ! -f "$dir.version" ]; then
        rm -rf "$dir" "$work/download"
        mkdir -p "$work/download"
        local version fetched=""
        for version in $(apt-cache showsrc "$package" | sed -n 's/^Version: //p' | sort -rV); do
            if (cd "$work/download" && apt-get source -q --download-only "$package=$version" >/dev/null 2>&1); then
                fetched=$version
                break
            fi
            rm -f "$work/download"/*
        done
        if [ -z "$fetched" ]; then
            echo "windows_deps.sh: apt-get source $package failed (are there deb-src entries?)" >&2
            exit 1
        fi
        dpkg-source -x "$work/download"/*.dsc "$dir" >/dev/null 2>&1
        rm -rf "$work/download" "$work/src/${package}"_*
        echo "$fetched" >"$dir.version"
    fi
    cat "$dir.version"
}

# build NAME SOURCE_DIR VERSION LICENCE_FILES... -- CMAKE_ARGS...: a static
# build of one CMake project into $prefix, skipped when its stamp matches.
build() {
    local name=$1 src=$2 version=$3
    shift 3
    local licences=()
    while [ "$1" != -- ]; do
        licences+=("$1")
        shift
    done
    shift
    local stamp="$version | $* | $(sha256sum "$toolchain" | cut -c1-16)"
    if [ -f "$work/stamps/$name" ] && [ "$(cat "$work/stamps/$name")" = "$stamp" ]; then
        echo "$name: $version (cached)"
        return
    fi
    local started=$SECONDS
    rm -rf "$work/build/$name"
    cmake -S "$src" -B "$work/build/$name" --toolchain "$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_FIND_ROOT_PATH="$prefix" "$@" \
        >"$work/build/$name.configure.log" 2>&1 ||
        { cat "$work/build/$name.configure.log" >&2; exit 1; }
    cmake --build "$work/build/$name" -j2 >"$work/build/$name.build.log" 2>&1 ||
        { tail -50 "$work/build/$name.build.log" >&2; exit 1; }
    cmake --install "$work/build/$name" >/dev/null
    local f
    for f in "${licences[@]}"; do
        mkdir -p "$prefix/share/licenses/$name"
        cp "$src/$f" "$prefix/share/licenses/$name/"
    done
    echo "$stamp" >"$work/stamps/$name"
    echo "$name: $version built in $((SECONDS - started)) s"
}

# build_debian NAME PACKAGE SUBDIR ...: build of a Debian source package.
build_debian() {
    local name=$1 package=$2 subdir=$3
    shift 3
    local version
    version=$(fetch "$package")
    build "$name" "$work/src/$package/$subdir" "Debian $package $version" "$@"
}

# zlib comes built from Debian (libz-mingw-w64-dev); its licence is in its
# header, the only place the package keeps it.
mkdir -p "$prefix/share/licenses/zlib"
sed -n '/Copyright (C)/,/madler@alumni.caltech.edu/p' /usr/x86_64-w64-mingw32/include/zlib.h \
    >"$prefix/share/licenses/zlib/LICENSE"
cp /usr/share/doc/libz-mingw-w64-dev/copyright "$prefix/share/licenses/zlib/copyright"

build_debian zstd libzstd build/cmake ../../LICENSE ../../COPYING -- \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON \
    -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF

build_debian lzma xz-utils . COPYING COPYING.GPLv2 -- \
    -DBUILD_TESTING=OFF -DCREATE_XZ_SYMLINKS=OFF -DCREATE_LZMA_SYMLINKS=OFF

# No SIMD: its assembly needs nasm, and these are decoded only by --lenient.
build_debian jpeg libjpeg-turbo . LICENSE.md README.ijg -- \
    -DWITH_SIMD=OFF -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_JAVA=OFF

# libdeflate (as in Debian's own libtiff: Deflate strips decoded the same
# way, with the same messages) has a Makefile of its own that knows MinGW.
deflate_version=$(fetch libdeflate)
deflate_stamp="Debian libdeflate $deflate_version | $(sha256sum "$toolchain" | cut -c1-16)"
if [ ! -f "$work/stamps/deflate" ] || [ "$(cat "$work/stamps/deflate")" != "$deflate_stamp" ]; then
    started=$SECONDS
    make -C "$work/src/libdeflate" -j2 CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-gcc-ar-posix \
        libdeflatestatic.lib >"$work/build/deflate.build.log" 2>&1 ||
        { tail -50 "$work/build/deflate.build.log" >&2; exit 1; }
    mkdir -p "$prefix/lib" "$prefix/include" "$prefix/share/licenses/deflate"
    cp "$work/src/libdeflate/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
    cp "$work/src/libdeflate/libdeflate.h" "$prefix/include/"
    cp "$work/src/libdeflate/COPYING" "$prefix/share/licenses/deflate/"
    echo "$deflate_stamp" >"$work/stamps/deflate"
    echo "deflate: Debian libdeflate $deflate_version built in $((SECONDS - started)) s"
else
    echo "deflate: Debian libdeflate $deflate_version (cached)"
fi

build_debian tiff tiff . LICENSE.md -- \
    -Dcxx=OFF -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dtiff-opengl=OFF \
    -Dzlib=ON -Dlibdeflate=ON -Dpixarlog=ON -Djpeg=ON -Dold-jpeg=ON -Djpeg12=OFF -Djbig=OFF \
    -Dlerc=OFF -Dlzma=ON -Dzstd=ON -Dwebp=OFF \
    -DZSTD_LIBRARY="$prefix/lib/libzstd.a" -DZSTD_INCLUDE_DIR="$prefix/include" \
    -DDeflate_LIBRARY="$prefix/lib/libdeflate.a" -DDeflate_INCLUDE_DIR="$prefix/include"

# GoogleTest for the Windows test binaries, from Debian's googletest sources
# (only the tests use it: nothing of it is shipped).
build gtest /usr/src/googletest "googletest $(dpkg-query -W -f='${Version}' googletest)" -- \
    -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
