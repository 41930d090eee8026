#!/usr/bin/env bash
# Installs the Debian packages that building and testing korvint need.
#
#   bash scripts/deps.sh [EXTRA_PACKAGE...]
#
# Extra names are checked too (e.g. clang libclang-rt-14-dev for fuzzing).
# As root the missing ones are installed with apt-get; otherwise the exact
# command is printed and the script exits 1, so nothing half-built follows.
set -euo pipefail

packages=(g++ cmake make libtiff-dev libtiff-tools libgtest-dev pkg-config python3 python3-tifffile "$@")

if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "deps.sh: dpkg-query not found; this script expects Debian or a derivative." >&2
    echo "deps.sh: install these packages by hand: ${packages[*]}" >&2
    exit 1
fi

# A package counts as present only when dpkg reports it fully installed
# ("config-files" or "half-installed" leave it missing). Multi-arch packages
# print one line per architecture; one installed line is enough.
is_installed() {
    dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null | grep -qx installed
}

missing=()
for pkg in "${packages[@]}"; do
    if ! is_installed "$pkg"; then
        missing+=("$pkg")
    fi
done

if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with:" >&2
    echo "sudo apt-get install -y ${missing[*]}"
    exit 1
fi

echo "Installing: ${missing[*]}" >&2
apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
