#!/usr/bin/env bash
# Builds korvint for 64-bit Windows on Debian 12 with the MinGW-w64 cross
# compiler, runs its tests under Wine, and packages
# dist/korvint-VERSION-windows-x86_64.zip (korvint.exe, a README for Windows
# users, the full manual README.md as MANUAL.md, the licence texts of libtiff
# and of every codec library in it).
#
#   bash scripts/windows.sh
#
# The black-box tests of the Linux test build (build/test, configured and
# built here when it is missing; KORVINT_LINUX_BUILD names another) run
# against korvint.exe under Wine, and every example and ../shared/corpus
# file is converted by both programs and the outputs compared byte by byte.
#
# As root it installs what is missing (the cross compiler, MinGW zlib, Wine,
# and deb-src entries for apt-get source when there are none, through
# scripts/deb_src.sh); otherwise it prints the packages and stops. The
# libraries are built once and kept in build/windows-deps/
# (scripts/windows_deps.sh); the Wine prefix is kept in build/wine-prefix/.
# One wineserver serves the whole run and is stopped at the end.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
build=$root/build/windows
prefix=$root/build/windows-deps/install

# korvint.exe itself, tested and packaged; OFF builds the reader and its
# tests alone.
driver=${KORVINT_WINDOWS_DRIVER:-ON}
linux_build=${KORVINT_LINUX_BUILD:-$root/build/test}
# Wine reads Unix names and arguments in the locale's character set.
export LANG=C.UTF-8

stage() {
    echo
    echo "=== $* (at ${SECONDS} s) ==="
}

stage "packages"
bash scripts/deps.sh cmake make dpkg-dev zip g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 googletest
if [ -z "$(apt-cache showsrc tiff 2>/dev/null)" ]; then
    # apt-get source needs deb-src entries; Debian's images and debootstrap's
    # roots ship without (deb822 .sources files, or a one-line sources.list).
    if [ "$(id -u)" -ne 0 ]; then
        echo "windows.sh: apt has no deb-src entries; as root, bash scripts/deb_src.sh adds them, then run apt-get update" >&2
        exit 1
    fi
    bash scripts/deb_src.sh
    apt-get update
fi

stage "libraries for Windows: build/windows-deps"
bash scripts/windows_deps.sh

stage "cross build: build/windows (korvint.exe: $driver)"
launcher=()
if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" --toolchain "$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_FIND_ROOT_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DKORVINT_WERROR=ON -DKORVINT_TESTS=ON -DKORVINT_DRIVER="$driver" \
    "${launcher[@]}" >/dev/null
cmake --build "$build" -j2

exes=("$build/tests/korvint_reader_tests.exe")
if [ "$driver" = ON ]; then
    exes+=("$build/src/driver/korvint.exe" "$build/tests/win_helper.exe")
fi
# Nothing but Windows' own DLLs: the programs run from any folder alone.
for exe in "${exes[@]}"; do
    dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
    for dll in $dlls; do
        case $dll in
            kernel32.dll | msvcrt.dll | advapi32.dll | user32.dll | ws2_32.dll | shell32.dll | ole32.dll) ;;
            api-ms-win-*.dll) ;;
            *)
                echo "windows.sh: $(basename "$exe") needs $dll, which Windows does not have" >&2
                exit 1
                ;;
        esac
    done
    echo "$(basename "$exe"): $(du -k "$exe" | cut -f1) KiB, DLLs: $(echo $dlls)"
done

stage "Wine: build/wine-prefix, one wineserver for the run"
export WINEPREFIX=$root/build/wine-prefix
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and Wine would offer to install them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    started=$SECONDS
    wineboot --init </dev/null >/dev/null 2>&1
    echo "new Wine prefix in $((SECONDS - started)) s"
fi
# A server left by the prefix's creation ends by itself within seconds.
timeout 60 wineserver --wait
wineserver --foreground --persistent &
wineserver_pid=$!
# SIGINT ends the server and every Wine process it serves.
stop_wineserver() {
    kill -INT "$wineserver_pid" 2>/dev/null || true
    wait "$wineserver_pid" 2>/dev/null || true
}
trap stop_wineserver EXIT
# Wine's own services start with the first program; started here with no
# pipe open, they cannot hold a test's output pipe open after it ends.
wineboot </dev/null >/dev/null 2>&1
kill -0 "$wineserver_pid"
# What one program start costs under Wine with the server already running.
runs=10
wine "${exes[0]}" --gtest_list_tests >/dev/null
started_ns=$(date +%s%N)
for _ in $(seq "$runs"); do
    wine "${exes[0]}" --gtest_list_tests >/dev/null
done
echo "one start under Wine: $((($(date +%s%N) - started_ns) / runs / 1000000)) ms (mean of $runs)"

stage "tests under Wine: the reader's own"
ctest --test-dir "$build" --output-on-failure

if [ "$driver" = ON ]; then
    stage "black-box tests of korvint.exe under Wine (the Linux test build: $linux_build)"
    if [ ! -f "$linux_build/CMakeCache.txt" ]; then
        cmake -S . -B "$linux_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
            -DKORVINT_WERROR=ON -DKORVINT_TESTS=ON "${launcher[@]}" >/dev/null
    fi
    # Nothing to do when it is current (as in CI, after test.sh's first stage).
    cmake --build "$linux_build" -j2 >/dev/null
    # Every black-box test (the label cli) and the Windows cases; the tests
    # of what only POSIX has skip themselves and say why. Under load, Wine
    # now and then loses a write to a pipe (a line missing from what the
    # test reads, seen about once in a few thousand runs): a test that
    # fails is run once more, and one that fails twice fails the stage.
    KORVINT_TEST_PLATFORM=windows KORVINT_TEST_BINARY="$build/src/driver/korvint.exe" \
        KORVINT_TEST_WINDOWS_HELPER="$build/tests/win_helper.exe" \
        ctest --test-dir "$linux_build" --output-on-failure -j2 -L cli --repeat until-pass:2

    stage "every example and corpus file: korvint.exe under Wine against the Linux build"
    compare=$root/build/windows-compare
    rm -rf "$compare"
    mkdir -p "$compare/linux/hex" "$compare/windows/hex"
    (cd examples && ls *.tif) | sed 's|^|examples/|' >"$compare/list"
    if [ -d ../shared/corpus ]; then
        (cd ../shared/corpus && find . -type f \( -iname '*.tif' -o -iname '*.tiff' \) | sort) |
            sed 's|^\./|corpus/|' >>"$compare/list"
    fi
    for side in linux windows; do
        ln -s "$root/examples" "$compare/$side/examples"
        [ -d ../shared/corpus ] && ln -s "$(cd ../shared/corpus && pwd)" "$compare/$side/corpus"
        cp "$compare/list" "$compare/$side/list"
    done
    status_linux=0
    status_windows=0
    (cd "$compare/linux" && "$linux_build/src/driver/korvint" -k --lenient --mkdir -j2 list >out 2>err) ||
        status_linux=$?
    (cd "$compare/windows" && wine "$build/src/driver/korvint.exe" -k --lenient --mkdir -j2 list >out 2>err) ||
        status_windows=$?
    # The same lines, but for the separator and the line ends.
    for f in out err; do
        sed 's/\r$//; s|\\|/|g' "$compare/windows/$f" >"$compare/windows/$f.posix"
        if ! cmp -s "$compare/linux/$f" "$compare/windows/$f.posix"; then
            echo "windows.sh: korvint.exe's $f differs from the Linux build's:" >&2
            diff "$compare/linux/$f" "$compare/windows/$f.posix" | head -20 >&2
            exit 1
        fi
    done
    if [ "$status_linux" != "$status_windows" ]; then
        echo "windows.sh: exit status $status_windows under Wine, $status_linux on Linux" >&2
        exit 1
    fi
    if ! diff -r "$compare/linux/hex" "$compare/windows/hex" >&2; then
        echo "windows.sh: outputs differ" >&2
        exit 1
    fi
    inputs=$(wc -l <"$compare/list")
    outputs=$(find "$compare/linux/hex" -type f | wc -l)
    echo "$inputs images ($(grep -c '^examples/' "$compare/list") examples, $(grep -c '^corpus/' "$compare/list") corpus files):" \
        "$outputs outputs byte-identical, the rest rejected with the same lines (exit status $status_linux on both)"
fi

stage "package"
version=$(sed -n 's/^project(korvint VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ "$driver" != ON ]; then
    echo "note: korvint.exe is not built (KORVINT_WINDOWS_DRIVER=OFF), so there is no zip"
else
    name=korvint-$version-windows-x86_64
    stage_dir=$root/build/windows-package/$name
    rm -rf "$root/build/windows-package"
    mkdir -p "$stage_dir/licenses" "$root/dist"
    cp "$build/src/driver/korvint.exe" "$stage_dir/"
    x86_64-w64-mingw32-strip "$stage_dir/korvint.exe"
    # Text for Notepad and cmd.exe: CR LF line ends.
    sed 's/$/\r/' doc/windows/README.txt >"$stage_dir/README.txt"
    # The full manual, which README.txt points to.
    sed 's/$/\r/' README.md >"$stage_dir/MANUAL.md"
    for dir in "$prefix"/share/licenses/*/; do
        lib=$(basename "$dir")
        [ "$lib" = gtest ] && continue
        mkdir -p "$stage_dir/licenses/$lib"
        for f in "$dir"*; do
            sed 's/\r*$/\r/' "$f" >"$stage_dir/licenses/$lib/$(basename "$f").txt"
        done
    done
    rm -f "$root/dist/$name.zip"
    (cd "$root/build/windows-package" && zip -qr -X "$root/dist/$name.zip" "$name")
    unzip -l "$root/dist/$name.zip"
    # What the zip must hold, read back from it: the program, both texts as
    # they are in the tree (but for CR LF), libtiff's licence.
    unzip -Z1 "$root/dist/$name.zip" >"$root/build/windows-package/contents"
    for entry in korvint.exe README.txt MANUAL.md; do
        if ! grep -qx "$name/$entry" "$root/build/windows-package/contents"; then
            echo "windows.sh: the zip holds no $entry" >&2
            exit 1
        fi
    done
    if ! grep -q "^$name/licenses/tiff[^/]*/." "$root/build/windows-package/contents"; then
        echo "windows.sh: the zip holds no licence of libtiff" >&2
        exit 1
    fi
    for pair in README.txt:doc/windows/README.txt MANUAL.md:README.md; do
        if ! unzip -p "$root/dist/$name.zip" "$name/${pair%%:*}" | sed 's/\r$//' | cmp -s - "${pair#*:}"; then
            echo "windows.sh: the zip's ${pair%%:*} is not ${pair#*:}" >&2
            exit 1
        fi
    done
fi

stage "windows.sh passed"
