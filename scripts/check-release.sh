#!/bin/sh
# Proves on the committed HEAD the promises of a release that the README lists under "Making a
# release", each by a check that can be seen to fail, and says what each proved. Run it as root,
# which can build as another account (nobody); it needs what scripts/release.sh needs, setpriv
# and unzip.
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

if ! git -C "$source" bundle create "$work/head.bundle" HEAD; then
    echo "check-release.sh: git could not read the commit to check in $source (its reason is" \
        "above). Git reads no clone that another account owns: run this as the clone's owner," \
        "or as root where root owns it." >&2
    exit 1
fi
chmod 644 "$work/head.bundle"
# $0: the commit's bundle, $1: the clone to make and build in, then the tool choices that the
# builder's environment names for the release; expanded by the shell that builds.
# shellcheck disable=SC2016
build='git -c advice.detachedHead=false clone --quiet "$0" "$1" && cd "$1" && shift &&
    env "$@" scripts/release.sh &&
    cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF &&
    cmake --build build/debug'

# Tools of the second builder's own, each of which would make another release, or none.
tools=$other/builders-tools
mkdir "$tools"
for tool in c++ cc g++ gcc clang clang++ i686-w64-mingw32-g++ cmake ctest cpack python3; do
    printf '#!/bin/sh\necho "the builder'\''s own %s was used" >&2\nexit 1\n' "$tool" \
        >"$tools/$tool"
    chmod 755 "$tools/$tool"
done
echo 'set(CMAKE_CXX_FLAGS_INIT -O0)' >"$tools/toolchain.cmake"
set -- PATH="$tools:$PATH" CC=clang CXX=clang++ CMAKE_GENERATOR=Ninja CMAKE_BUILD_TYPE=Debug \
    CMAKE_CONFIGURATION_TYPES=Debug CMAKE_TOOLCHAIN_FILE="$tools/toolchain.cmake" \
    CMAKE_CXX_COMPILER_LAUNCHER="$tools/cc" CMAKE_CXX_LINKER_LAUNCHER="$tools/cc" \
    CMAKE_EXPORT_COMPILE_COMMANDS=ON CFLAGS=-O0 CXXFLAGS=-O0 CPPFLAGS=-DNDEBUG=0 \
    LDFLAGS=-Wl,--build-id=sha1 RCFLAGS=-DBUILDER MAKEFLAGS=-e
tool_choices=$*

first=$work/first
second=$other/second-clone-at-a-longer-path
# The builds need no fixed time: the packages take theirs from the commit. One after the other,
# so that a time taken from the clock would differ.
unset SOURCE_DATE_EPOCH
(umask 022 && TZ=UTC LC_ALL=C sh -c "$build" "$work/head.bundle" "$first") \
    >"$work/first.log" 2>&1 || { cat "$work/first.log"; exit 1; }
# shellcheck disable=SC2086 # the command that switches accounts, or none
(umask 077 && $as_other_account env HOME="$other" TZ=Asia/Tokyo LC_ALL=$other_locale \
    sh -c "$build" "$work/head.bundle" "$second" "$@") \
    >"$work/second.log" 2>&1 || { cat "$work/second.log"; exit 1; }
echo "built as $(id -un), umask 022, TZ=UTC, LC_ALL=C, in $first"
echo "built as $other_account, umask 077, TZ=Asia/Tokyo, LC_ALL=$other_locale, in $second," \
    "naming its own tools for the release: $tool_choices"

cd "$first"
native=build/release-native
windows=build/release-windows
artifacts="$native/quendrill $windows/quendrill.exe build/debug/quendrill
           $(ls $native/packages/quendrill-* $windows/packages/quendrill-*)"
# $1, $2: two trees that should hold the same artifacts
compare() {
    for artifact in $artifacts; do
        cmp "$1/$artifact" "$2/$artifact" || return 1
    done
}
compare "$first" "$second"
for artifact in $artifacts; do
    echo "identical from both builders: $artifact"
done

# The negative control: the same files, with the tarball made again a second later.
control=$work/control
for artifact in $artifacts; do
    mkdir -p "$control/$(dirname "$artifact")"
    cp "$artifact" "$control/$artifact"
done
(SOURCE_DATE_EPOCH=$(($(git log -1 --format=%ct) + 1)) &&
    export SOURCE_DATE_EPOCH && cpack --preset release-native -B "$control/$native/packages") \
    >"$work/control.log" 2>&1 || { cat "$work/control.log"; exit 1; }
if compare "$first" "$control"; then
    echo "the comparison finds no difference in a tarball made at another time" >&2
    exit 1
fi
echo "and the same comparison tells apart a tarball made a second later"

for packages in $native/packages $windows/packages; do
    (cd "$packages" && sha256sum -c ./*.sha256)
done
# Both file systems here may list a folder alike; another machine's need not.
tar -tzf $native/packages/*.tar.gz | LC_ALL=C sort --check
unzip -Z1 $windows/packages/*.zip | LC_ALL=C sort --check
echo "the packages' entries are in order of their names"
LC_ALL=C tar -tvzf $native/packages/*.tar.gz |
    awk '$2 != "0/0" { print "owned by " $2 ": " $0; found = 1 } END { exit found }'
echo "the tarball's entries are owned by 0/0, with no names"

# Unpacked by root, under a umask that would leave others out of what tar does not set itself.
mkdir -m 755 "$work/tarball" "$work/zip"
(umask 077 && tar -xzf $native/packages/*.tar.gz -C "$work/tarball")
unzip -q $windows/packages/*.zip -d "$work/zip"
set -- "$work"/tarball/*/bin/quendrill
tarball_program=$1
set -- "$work"/zip/*/quendrill.exe
zip_program=$1
zip_readme=$(dirname "$zip_program")/README.txt
wine_prefix=$work/wineprefix

python3 tests/run_suite_on.py $native output_test.py --launcher="$as_other_account" \
    --replace "$first/$native/quendrill=$tarball_program"
python3 tests/run_suite_on.py $native linkage_test.py \
    --replace "$first/$native/quendrill=$tarball_program"
echo "the tarball's bin/quendrill, unpacked by $(id -un), passes the suite run as $other_account"

sh tests/wine.sh "$wine_prefix" --start
status=0
python3 tests/run_suite_on.py $windows output_test.py \
    --replace "$first/$windows/tests/wineprefix=$wine_prefix" \
    --replace "$first/$windows/quendrill.exe=$zip_program" || status=$?
sh tests/wine.sh "$wine_prefix" --stop
[ "$status" -eq 0 ] || exit "$status"
python3 tests/run_suite_on.py $windows executable_test.py \
    --replace "$first/$windows/quendrill.exe=$zip_program" \
    --replace "$first/$windows/README.txt=$zip_readme"
echo "the zip's quendrill.exe passes the suite under wine, and the exe test, with its README.txt"

# $1: what to do to a fresh clone before its release, which must then make no package
refused() {
    clone=$work/refused
    rm -rf "$clone"
    git -c advice.detachedHead=false clone --quiet "$work/head.bundle" "$clone"
    (cd "$clone" && eval "$1") >/dev/null
    if (cd "$clone" && scripts/release.sh) >"$work/refused.log" 2>&1; then
        cat "$work/refused.log"
        echo "release.sh made a release after: $1" >&2
        exit 1
    fi
    if ls "$clone"/build/*/packages/quendrill-* 2>/dev/null; then
        echo "release.sh left those packages after: $1" >&2
        exit 1
    fi
}
refused 'echo >>README.md'
grep 'the work tree has changes' "$work/refused.log" || { cat "$work/refused.log"; exit 1; }
echo "release.sh refuses a changed work tree, saying why, and leaves no package"
refused "sed -i 's/value of a :/value of a: /' main.cpp &&
    git -c user.name=check -c user.email=check@localhost commit --quiet -am 'A wrong report'"
# Quietly: a summary of failed tests here is the proof, not a failure of this check.
grep -q 'tests failed out of' "$work/refused.log" || { cat "$work/refused.log"; exit 1; }
echo "release.sh makes no package of a commit whose suite fails, which its tests caught"
