#!/usr/bin/env bash
# scripts/deb_src.sh over sample apt trees: what a debootstrap root has (one
# line in sources.list), what Debian's images have (deb822 .sources), both,
# a tree that has deb-src entries already, and one with nothing to follow.
# DEB_SRC_SCRIPT names another script to test.
set -uo pipefail

script=${DEB_SRC_SCRIPT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/deb_src.sh}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
    echo "FAIL ($case): $*"
    failures=$((failures + 1))
}

# tree NAME: a fresh apt directory for one case.
tree() {
    case=$1
    apt=$tmp/$1/etc/apt
    mkdir -p "$apt/sources.list.d"
}

# run EXPECTED_STATUS: the script on this case's tree.
run() {
    local status=0
    bash "$script" "$apt" >"$tmp/$case/out" 2>"$tmp/$case/err" || status=$?
    [ "$status" = "$1" ] || fail "exit status $status, not $1; stderr: $(cat "$tmp/$case/err")"
}

# expect FILE: FILE (under sources.list.d) holds exactly stdin.
expect() {
    local want=$tmp/$case/want
    cat >"$want"
    if [ ! -f "$apt/sources.list.d/$1" ]; then
        fail "no $1"
    elif ! cmp -s "$want" "$apt/sources.list.d/$1"; then
        fail "$1 differs:"
        diff "$want" "$apt/sources.list.d/$1"
    fi
}

# absent FILE...: none of them was written.
absent() {
    local f
    for f in "$@"; do
        [ ! -e "$apt/sources.list.d/$f" ] || fail "$f written: $(cat "$apt/sources.list.d/$f")"
    done
}

# unchanged: a second run adds nothing and leaves the tree as it was.
unchanged() {
    local before=$tmp/$case/before
    (cd "$apt" && find . -type f | sort | xargs cat) >"$before"
    run 0
    grep -q 'already has deb-src' "$tmp/$case/out" || fail "a second run says: $(cat "$tmp/$case/out")"
    (cd "$apt" && find . -type f | sort | xargs cat) | cmp -s "$before" - || fail "a second run changed the tree"
}

# apt_reads: apt itself reads the tree and finds a source index for exactly
# the lines of stdin ("SITE SUITE"), when apt-get is there.
apt_reads() {
    local want=$tmp/$case/want-apt got=$tmp/$case/got-apt
    sort >"$want"
    command -v apt-get >/dev/null || return 0
    mkdir -p "$tmp/$case/lists/partial" "$tmp/$case/cache"
    if ! apt-get -o Dir::Etc::sourcelist="$apt/sources.list" -o Dir::Etc::sourceparts="$apt/sources.list.d" \
        -o Dir::State::Lists="$tmp/$case/lists" -o Dir::Cache="$tmp/$case/cache" \
        indextargets --no-release-info --format '$(CREATED_BY) $(SITE) $(RELEASE)' >"$got.all" 2>"$got.err"; then
        fail "apt cannot read the tree: $(cat "$got.err")"
        return
    fi
    sed -n 's/^Sources //p' "$got.all" | sort -u >"$got"
    if ! cmp -s "$want" "$got"; then
        fail "apt's source indexes differ:"
        diff "$want" "$got"
    fi
}

keyring=/usr/share/keyrings/debian-archive-keyring.gpg

# What debootstrap --variant=minbase writes, with the other one-line shapes
# around it: options in brackets (one word, or spaced), a cdrom: entry, a
# commented one, a duplicate, a *.list file beside it.
tree one-line
cat >"$apt/sources.list" <<LIST
deb http://deb.debian.org/debian bookworm main
# deb http://deb.debian.org/debian bookworm-backports main
#deb http://deb.debian.org/debian bookworm-proposed-updates main
deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_]/ bookworm main
  deb [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main contrib
deb http://deb.debian.org/debian bookworm main

deb [ arch=amd64 signed-by=$keyring ] http://deb.debian.org/debian bookworm-updates main non-free-firmware
LIST
echo "deb [arch=amd64] http://mirror.example/debian bookworm main" >"$apt/sources.list.d/mirror.list"
run 0
expect korvint-deb-src.list <<LIST
deb-src http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main contrib
deb-src [ arch=amd64 signed-by=$keyring ] http://deb.debian.org/debian bookworm-updates main non-free-firmware
deb-src [arch=amd64] http://mirror.example/debian bookworm main
LIST
absent korvint-deb-src.sources
apt_reads <<'APT'
http://deb.debian.org/debian bookworm
http://deb.debian.org/debian bookworm-updates
http://deb.debian.org/debian-security bookworm-security
http://mirror.example/debian bookworm
APT
unchanged

# What Debian's images hold (debian.sources), with a comment inside a stanza,
# a disabled stanza, a cdrom: URI among others, a key written in the field,
# and field names in another case.
tree deb822
cat >"$apt/sources.list.d/debian.sources" <<SOURCES
Types: deb
# http://snapshot.debian.org/archive/debian/20250520T000000Z
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: $keyring

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: $keyring
SOURCES
cat >"$apt/sources.list.d/other.sources" <<'SOURCES'
# A stanza switched off.
Types: deb
URIs: http://disabled.example/debian
Suites: bookworm
Components: main
Enabled: no

types: deb
uris: cdrom:[Debian]/ http://mirror.example/debian
suites: bookworm
components: main contrib
signed-by:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
 -----END PGP PUBLIC KEY BLOCK-----
SOURCES
run 0
expect korvint-deb-src.sources <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: $keyring

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: $keyring

Types: deb-src
uris: http://mirror.example/debian
suites: bookworm
components: main contrib
signed-by:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
 -----END PGP PUBLIC KEY BLOCK-----
SOURCES
absent korvint-deb-src.list
apt_reads <<'APT'
http://deb.debian.org/debian bookworm
http://deb.debian.org/debian bookworm-updates
http://deb.debian.org/debian-security bookworm-security
http://mirror.example/debian bookworm
APT
unchanged

# Both forms on one machine, and files apt does not read beside them.
tree both
echo "deb http://deb.debian.org/debian bookworm main" >"$apt/sources.list"
printf 'Types: deb\nURIs: http://deb.debian.org/debian-security\nSuites: bookworm-security\nComponents: main\n' \
    >"$apt/sources.list.d/security.sources"
echo "deb http://ignored.example/debian bookworm main" >"$apt/sources.list.d/old.list.disabled"
printf 'Types: deb\nURIs: http://ignored.example/debian\nSuites: bookworm\nComponents: main\n' \
    >"$apt/sources.list.d/old.sources.save"
run 0
expect korvint-deb-src.list <<'LIST'
deb-src http://deb.debian.org/debian bookworm main
LIST
expect korvint-deb-src.sources <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
SOURCES
apt_reads <<'APT'
http://deb.debian.org/debian bookworm
http://deb.debian.org/debian-security bookworm-security
APT
unchanged

# deb-src entries there already, in either form: nothing is added.
tree has-src-one-line
printf 'deb http://deb.debian.org/debian bookworm main\ndeb-src http://deb.debian.org/debian bookworm main\n' \
    >"$apt/sources.list"
printf 'Types: deb\nURIs: http://deb.debian.org/debian-security\nSuites: bookworm-security\nComponents: main\n' \
    >"$apt/sources.list.d/security.sources"
unchanged
absent korvint-deb-src.list korvint-deb-src.sources

tree has-src-deb822
echo "deb http://deb.debian.org/debian bookworm main" >"$apt/sources.list"
printf 'Types: deb deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\n' \
    >"$apt/sources.list.d/debian.sources"
unchanged
absent korvint-deb-src.list korvint-deb-src.sources

# Nothing to follow: an empty tree, or only entries that are left out.
for case in empty left-out; do
    tree $case
    if [ $case = left-out ]; then
        printf '#deb-src http://deb.debian.org/debian bookworm main\ndeb cdrom:[Debian]/ bookworm main\n' >"$apt/sources.list"
        printf 'Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nEnabled: no\n' \
            >"$apt/sources.list.d/debian.sources"
    fi
    run 1
    grep -q 'found no deb entries' "$tmp/$case/err" || fail "stderr: $(cat "$tmp/$case/err")"
    [ ! -s "$tmp/$case/out" ] || fail "stdout: $(cat "$tmp/$case/out")"
    absent korvint-deb-src.list korvint-deb-src.sources
done

if [ "$failures" -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "every case passed"
