#!/usr/bin/env bash
# Adds deb-src entries to apt's sources, for apt-get source (the Windows
# libraries, fuzz/build_libtiff.sh), when it has none: one for every enabled
# deb entry, with its options (signed-by=..., arch=...), suites and
# components as written.
#
#   bash scripts/deb_src.sh [APT_DIR]     # APT_DIR defaults to /etc/apt
#
# Both of apt's forms are read: one-line entries (sources.list,
# sources.list.d/*.list), written to sources.list.d/korvint-deb-src.list, and
# deb822 stanzas (sources.list.d/*.sources), written to
# sources.list.d/korvint-deb-src.sources, each form kept as it was. cdrom:
# entries, comments and stanzas with "Enabled: no" are left out. Adds nothing
# when any deb-src entry is there already (so a second run adds nothing).
# Exits 1, adding nothing, when there is no deb entry to follow. Run
# apt-get update afterwards.
set -euo pipefail

# one_line_entries FILE...: the deb-src line for every deb line, or "HAS-SRC"
# when a deb-src line is there.
one_line_entries() {
    awk '
        { sub(/^[ \t]+/, "") }
        /^#/ || NF == 0 { next }
        $1 == "deb-src" { print "HAS-SRC"; next }
        $1 != "deb" { next }
        {
            # The URI is the first word after the options in [...].
            i = 2
            if ($i ~ /^\[/) {
                while (i <= NF && $i !~ /\]$/) i++
                i++
            }
            if (i > NF || $i ~ /^cdrom:/) next
            line = $0
            sub(/^deb/, "deb-src", line)
            if (!(line in seen)) { seen[line] = 1; print line }
        }
    ' "$@"
}

# deb822_entries FILE...: a Types: deb-src stanza for every enabled stanza
# whose types hold deb (its fields as written, cdrom: URIs left out), or
# "HAS-SRC" when an enabled stanza's types hold deb-src.
deb822_entries() {
    awk '
        function flush(   n, t, i, has_deb, has_src, kept, out) {
            if (nfields > 0 && tolower(enabled) != "no") {
                n = split(types, t, /[ \t]+/)
                for (i = 1; i <= n; i++) {
                    if (t[i] == "deb") has_deb = 1
                    if (t[i] == "deb-src") has_src = 1
                }
                if (has_src) print "HAS-SRC"
                else if (has_deb) {
                    n = split(uris, t, /[ \t]+/)
                    kept = ""
                    for (i = 1; i <= n; i++)
                        if (t[i] != "" && t[i] !~ /^cdrom:/) kept = kept " " t[i]
                    if (kept != "") {
                        out = "Types: deb-src\n"
                        for (i = 1; i <= nfields; i++) {
                            if (name[i] == "types") continue
                            if (name[i] == "uris") out = out field[i] ":" kept "\n"
                            else out = out text[i]
                        }
                        if (!(out in seen)) {
                            seen[out] = 1
                            if (printed++) print ""
                            printf "%s", out
                        }
                    }
                }
            }
            nfields = 0; types = ""; uris = ""; enabled = ""
        }
        FNR == 1 { flush() }
        /^[ \t]*$/ { flush(); next }
        /^#/ { next }
        /^[ \t]/ { if (nfields > 0) text[nfields] = text[nfields] $0 "\n"; next }
        {
            colon = index($0, ":")
            if (colon == 0) next
            nfields++
            field[nfields] = substr($0, 1, colon - 1)
            name[nfields] = tolower(field[nfields])
            text[nfields] = $0 "\n"
            value = substr($0, colon + 1)
            gsub(/^[ \t]+|[ \t]+$/, "", value)
            if (name[nfields] == "types") types = value
            if (name[nfields] == "uris") uris = value
            if (name[nfields] == "enabled") enabled = value
        }
        END { flush() }
    ' "$@"
}

# add_deb_src APT_DIR: the whole step; says what it did on stdout, or why it
# could not on stderr.
add_deb_src() {
    local apt=${1%/} me=deb_src.sh
    local lists=() sources=() f
    [ -f "$apt/sources.list" ] && lists+=("$apt/sources.list")
    for f in "$apt"/sources.list.d/*.list; do
        [ -f "$f" ] && lists+=("$f")
    done
    for f in "$apt"/sources.list.d/*.sources; do
        [ -f "$f" ] && sources+=("$f")
    done
    local one="" stanzas=""
    [ ${#lists[@]} -gt 0 ] && one=$(one_line_entries "${lists[@]}")
    [ ${#sources[@]} -gt 0 ] && stanzas=$(deb822_entries "${sources[@]}")
    if grep -qx HAS-SRC <<<"$one" || grep -qx HAS-SRC <<<"$stanzas"; then
        echo "$me: apt already has deb-src entries in $apt; nothing added"
        return 0
    fi
    if [ -z "$one" ] && [ -z "$stanzas" ]; then
        echo "$me: found no deb entries in $apt/sources.list, $apt/sources.list.d/*.list or *.sources; nothing added" >&2
        return 1
    fi
    mkdir -p "$apt/sources.list.d"
    if [ -n "$one" ]; then
        printf '%s\n' "$one" >"$apt/sources.list.d/korvint-deb-src.list"
        echo "$me: $(grep -c . <<<"$one") deb-src entries written to $apt/sources.list.d/korvint-deb-src.list"
    fi
    if [ -n "$stanzas" ]; then
        printf '%s\n' "$stanzas" >"$apt/sources.list.d/korvint-deb-src.sources"
        echo "$me: $(grep -c '^Types: deb-src$' <<<"$stanzas") deb-src stanzas written to $apt/sources.list.d/korvint-deb-src.sources"
    fi
}

add_deb_src "${1:-/etc/apt}"
