#!/bin/sh
# Proves a release of the committed HEAD: two clones at different paths build byte-identical
# programs (release and debug) and packages, and the programs unpacked from the packages write
# exactly the report, the Windows one under wine. Needs what the Windows build needs
# (scripts/install-mingw-w64-i686.sh), git, tar and unzip.
set -eu

source=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The builds need no fixed time; the packages take theirs (archive entries, the header of the
# exe as strip rewrites it) from the commit.
unset SOURCE_DATE_EPOCH
commit_time=$(git -C "$source" log -1 --format=%ct)

build() {
    git clone --quiet "$source" "$1"
    cd "$1"
    for preset in default windows; do
        cmake --preset $preset -DBUILD_TESTING=OFF
        cmake --build --preset $preset
        SOURCE_DATE_EPOCH=$commit_time cpack --preset $preset
    done
    cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF
    cmake --build build/debug
}

first=$work/first
second=$work/second-clone-with-a-longer-path
for clone in "$first" "$second"; do
    (build "$clone") >"$clone.log" 2>&1 || { cat "$clone.log"; exit 1; }
done

cd "$first"
artifacts="build/default/quendrill build/windows/quendrill.exe build/debug/quendrill
           $(ls build/default/packages/*.tar.gz build/windows/packages/*.zip)"
for artifact in $artifacts; do
    cmp "$first/$artifact" "$second/$artifact"
    echo "identical in both clones: $artifact"
done

expect() {
    # $1: what the program wrote, $2: its exit status, $3: the line ending expected
    printf 'Before swap, value of a :100%s\nBefore swap, value of b :200%s\nAfter swap, value of a :100%s\nAfter swap, value of b :200%s\n' \
        "$3" "$3" "$3" "$3" >"$work/expected"
    cmp "$1" "$work/expected" || { od -c "$1" | head -20; exit 1; }
    [ "$2" -eq 0 ] || { echo "exit status $2"; exit 1; }
}

mkdir "$work/tarball" "$work/zip"
tar -xzf build/default/packages/*.tar.gz -C "$work/tarball"
status=0
"$work"/tarball/*/bin/quendrill </dev/null >"$work/tarball.out" || status=$?
expect "$work/tarball.out" "$status" ""
echo "the tarball's bin/quendrill writes the report"

unzip -q build/windows/packages/*.zip -d "$work/zip"
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
mkdir "$WINEPREFIX"
status=0
# Wine's services outlive the program: they get files, never this script's pipes.
wine "$work"/zip/*/quendrill.exe </dev/null >"$work/zip.out" 2>"$work/wine.log" || status=$?
wineserver --kill || true
expect "$work/zip.out" "$status" "$(printf '\r')"
echo "the zip's quendrill.exe writes the report under wine, in CR LF"
