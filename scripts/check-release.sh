#!/bin/sh
# Proves a release of the committed HEAD. Two builders who differ in all a builder may (account,
# umask, time zone, locale, path, file system) run scripts/release.sh and a debug build, and get
# byte-identical programs, packages and checksums. The tarball, unpacked by root, runs for another
# user, and the zip's exe runs under wine. Run it as root, which can build as another account
# (nobody); it needs what scripts/release.sh needs, setpriv, unzip and wine.
set -eu

source=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
# Another file system lists a folder's entries in another order, where there is one.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    other=$(mktemp -d /dev/shm/quendrill-release-check.XXXXXX)
else
    other=$(mktemp -d)
fi
trap 'rm -rf "$work" "$other"' EXIT
chmod 755 "$work" "$other"

if [ "$(id -u)" -eq 0 ]; then
    chown nobody "$other"
    other_account=nobody
    as_other_account="setpriv --reuid=nobody --regid=nogroup --clear-groups"
else
    echo "check-release.sh: not root, so both builds are made as $(id -un)"
    other_account=$(id -un)
    as_other_account=
fi
if locale -a | grep -qix 'de_DE.utf-\{0,1\}8'; then
    other_locale=de_DE.UTF-8
else
    other_locale=C.UTF-8
fi

git -C "$source" bundle create "$work/head.bundle" HEAD 2>/dev/null
chmod 644 "$work/head.bundle"
# $0: the commit's bundle, $1: the clone to make and build in; expanded by the shell that builds.
# shellcheck disable=SC2016
build='git -c advice.detachedHead=false clone --quiet "$0" "$1" && cd "$1" &&
    scripts/release.sh &&
    cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF &&
    cmake --build build/debug'

first=$work/first
second=$other/second-clone-at-a-longer-path
# The builds need no fixed time: the packages take theirs from the commit. One after the other,
# so that a time taken from the clock would differ.
unset SOURCE_DATE_EPOCH
(umask 022 && TZ=UTC LC_ALL=C sh -c "$build" "$work/head.bundle" "$first") \
    >"$work/first.log" 2>&1 || { cat "$work/first.log"; exit 1; }
# shellcheck disable=SC2086 # the command that switches accounts, or none
(umask 077 && $as_other_account env HOME="$other" TZ=Asia/Tokyo LC_ALL=$other_locale \
    sh -c "$build" "$work/head.bundle" "$second") \
    >"$work/second.log" 2>&1 || { cat "$work/second.log"; exit 1; }
echo "built as $(id -un), umask 022, TZ=UTC, LC_ALL=C, in $first"
echo "built as $other_account, umask 077, TZ=Asia/Tokyo, LC_ALL=$other_locale, in $second"

cd "$first"
artifacts="build/default/quendrill build/windows/quendrill.exe build/debug/quendrill
           $(ls build/default/packages/quendrill-* build/windows/packages/quendrill-*)"
for artifact in $artifacts; do
    cmp "$first/$artifact" "$second/$artifact"
    echo "identical from both builders: $artifact"
done
for packages in build/default/packages build/windows/packages; do
    (cd "$packages" && sha256sum -c ./*.sha256)
done
# Both file systems here may list a folder alike; another machine's need not.
tar -tzf build/default/packages/*.tar.gz | LC_ALL=C sort --check
unzip -Z1 build/windows/packages/*.zip | LC_ALL=C sort --check
echo "the packages' entries are in order of their names"

expect() {
    # $1: what the program wrote, $2: its exit status, $3: the line ending expected
    printf 'Before swap, value of a :100%s\nBefore swap, value of b :200%s\nAfter swap, value of a :100%s\nAfter swap, value of b :200%s\n' \
        "$3" "$3" "$3" "$3" >"$work/expected"
    cmp "$1" "$work/expected" || { od -c "$1" | head -20; exit 1; }
    [ "$2" -eq 0 ] || { echo "exit status $2"; exit 1; }
}

# Unpacked by root, under a umask that would leave others out of what tar does not set itself.
mkdir -m 755 "$work/tarball" "$work/zip"
(umask 077 && tar -xzf build/default/packages/*.tar.gz -C "$work/tarball")
set -- "$work"/tarball/*/bin/quendrill
status=0
# shellcheck disable=SC2086 # the command that switches accounts, or none
$as_other_account "$1" </dev/null >"$work/tarball.out" || status=$?
expect "$work/tarball.out" "$status" ""
echo "the tarball's bin/quendrill, unpacked by $(id -un), writes the report for $other_account"

unzip -q build/windows/packages/*.zip -d "$work/zip"
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
mkdir "$WINEPREFIX"
set -- "$work"/zip/*/quendrill.exe
status=0
# Wine's services outlive the program: they get files, never this script's pipes.
wine "$1" </dev/null >"$work/zip.out" 2>"$work/wine.log" || status=$?
wineserver --kill || true
expect "$work/zip.out" "$status" "$(printf '\r')"
echo "the zip's quendrill.exe writes the report under wine, in CR LF"
