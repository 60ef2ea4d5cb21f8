#!/bin/sh
# Proves on the committed HEAD what a release promises (README.md, "Making a release"), each by a
# check that can be seen to fail, and says what each proved; an expected failure is marked as
# such. Run it as root, which can build as another account (nobody); it needs what
# scripts/release.sh needs, setpriv, unzip and diffoscope.
set -eu

if ! command -v diffoscope >/dev/null; then
    echo "check-release.sh: diffoscope shows what differs between two builders' packages." \
        "On Debian: apt-get install diffoscope-minimal" >&2
    exit 1
fi

source=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
# The second builder builds on another file system, whose folders may list their entries in
# another order.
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
# builder's environment names for the release; $before_release runs in the clone first.
# Expanded by the shell that builds.
# shellcheck disable=SC2016
build='git -c advice.detachedHead=false clone --quiet "$0" "$1" && cd "$1" && shift &&
    eval "$before_release" && env "$@" scripts/release.sh &&
    cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF &&
    cmake --build build/debug'

# The second builder's own tools: a release that used any of them would fail, or differ.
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
# Trees that an earlier configure left with a setting that no preset makes, and which only a
# fresh configure drops. Configured with the real tools: those above would fail.
# shellcheck disable=SC2016
stale_trees='for platform in windows native; do
    PATH=/usr/bin:/bin cmake --preset "release-$platform" -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
        >/dev/null || exit 1
done'

first=$work/first
second=$other/second-clone-at-a-longer-path
# The builds need no fixed time: the packages take theirs from the commit. One after the other,
# so that a time taken from the clock would differ.
unset SOURCE_DATE_EPOCH
(umask 022 && TZ=UTC LC_ALL=C before_release=: sh -c "$build" "$work/head.bundle" "$first") \
    >"$work/first.log" 2>&1 || { cat "$work/first.log"; exit 1; }
# shellcheck disable=SC2086 # the command that switches accounts, or none
(umask 077 && $as_other_account env HOME="$other" TZ=Asia/Tokyo LC_ALL=$other_locale \
    before_release="$stale_trees" sh -c "$build" "$work/head.bundle" "$second" "$@") \
    >"$work/second.log" 2>&1 || { cat "$work/second.log"; exit 1; }
echo "built as $(id -un), umask 022, TZ=UTC, LC_ALL=C, in $first"
echo "built as $other_account, umask 077, TZ=Asia/Tokyo, LC_ALL=$other_locale, in $second," \
    "from trees configured before with CMAKE_CXX_FLAGS_RELEASE=-O1, naming its own tools for" \
    "the release: $tool_choices"

cd "$first"
native=build/release-native
windows=build/release-windows
artifacts="$native/quendrill $windows/quendrill.exe build/debug/quendrill
           $(ls $native/packages/quendrill-* $windows/packages/quendrill-*)"
# $1, $2: two trees that should hold the same artifacts. cmp gives the verdict; diffoscope then
# shows what differs inside the first artifact that differs: which member, and its bytes, times
# or modes.
compare() {
    for artifact in $artifacts; do
        if ! cmp "$1/$artifact" "$2/$artifact"; then
            diffoscope --no-progress "$1/$artifact" "$2/$artifact" || true
            return 1
        fi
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
if compare "$first" "$control" >"$work/control.cmp" 2>&1; then
    echo "the comparison finds no difference in a tarball made at another time" >&2
    exit 1
fi
echo "as expected, the same comparison tells apart a tarball made a second later:" \
    "$(cat "$work/control.cmp")"

for packages in $native/packages $windows/packages; do
    (cd "$packages" && sha256sum -c ./*.sha256)
    for entry in "$packages"/* "$packages"/.[!.]*; do
        [ -e "$entry" ] || continue
        entry=${entry##*/}
        case $entry in
        quendrill-*-win32.zip | quendrill-*-Linux-*.tar.gz | quendrill-*-source.tar.gz) ;;
        quendrill-*-win32.zip.sha256 | quendrill-*-Linux-*.tar.gz.sha256) ;;
        quendrill-*-source.tar.gz.sha256) ;;
        *) echo "check-release.sh: $packages holds $entry, which a release does not publish" >&2
            exit 1 ;;
        esac
    done
done
echo "the packages/ folders hold the packages and their checksums alone"
# Both file systems here may list a folder alike; another machine's need not.
tar -tzf $native/packages/quendrill-*-Linux-*.tar.gz | LC_ALL=C sort --check
unzip -Z1 $windows/packages/*.zip | LC_ALL=C sort --check
echo "the packages' entries are in order of their names"
LC_ALL=C tar -tvzf $native/packages/quendrill-*-Linux-*.tar.gz |
    awk '$2 != "0/0" { print "owned by " $2 ": " $0; found = 1 } END { exit found }'
echo "the tarball's entries are owned by 0/0, with no names"

# Unpacked by root, under a umask that would leave others out of what tar does not set itself.
mkdir -m 755 "$work/tarball" "$work/zip"
(umask 077 && tar -xzf $native/packages/quendrill-*-Linux-*.tar.gz -C "$work/tarball")
unzip -q $windows/packages/*.zip -d "$work/zip"
set -- "$work"/tarball/*/
tarball_root=$1
set -- "$work"/zip/*/
zip_root=$1

fail() {
    echo "check-release.sh: $*" >&2
    exit 1
}

# The suite, run on the programs as unpacked, by trees configured for what a release promises
# rather than for what the release's own cache said: linked statically, so that the linkage and
# exe tests require no loader, no shared library and no DLL but Windows' own, and the exe runs
# under wine with no DLL folder. The tarball's runs as nobody, the zip's under wine, with a HOME
# that must stay empty.
# $1: the command that switches accounts, or none, $2: HOME, then the configure preset, the
# tree, and the unpacked package's top folder
suite_on() {
    # shellcheck disable=SC2016,SC2086 # expanded by the shell that tests; no command or one
    (cd "$first" && $1 env -i PATH=/usr/bin:/bin HOME="$2" sh -c 'cmake --preset "$0" -B "$1" \
        -DQUENDRILL_TESTED_INSTALL="$2" -DQUENDRILL_LINK_STATICALLY=ON >/dev/null &&
        cmake --build "$1" >/dev/null &&
        ctest --test-dir "$1" --output-on-failure --no-tests=error' "$3" "$4" "$5")
}
suite_on "$as_other_account" "$other" default "$other/tarball-tests" "$tarball_root"
mkdir "$work/home"
suite_on "" "$work/home" windows "$work/zip-tests" "$zip_root"
if [ -n "$(ls -A "$work/home")" ]; then
    fail "the Windows suite wrote into HOME: $(ls -A "$work/home")"
fi
echo "the tarball's program, unpacked by $(id -un), passes the suite run as $other_account," \
    "and the zip's exe passes it under wine, with their texts, leaving HOME alone"

# $1: what to do to a fresh clone before its release, which must then fail and leave no
# package, not even one an earlier release left there.
refused() {
    clone=$work/refused
    rm -rf "$clone"
    git -c advice.detachedHead=false clone --quiet "$work/head.bundle" "$clone"
    (cd "$clone" && eval "$1") >/dev/null
    for folder in "$clone/$native/packages" "$clone/$windows/packages"; do
        mkdir -p "$folder"
        echo "an earlier release's" >"$folder/quendrill-0.9-earlier.tar.gz"
    done
    if (cd "$clone" && scripts/release.sh) >"$work/refused.log" 2>&1; then
        cat "$work/refused.log"
        fail "release.sh made a release after: $1"
    fi
    if ls "$clone"/build/*/packages/quendrill-* 2>/dev/null; then
        fail "release.sh left those packages after: $1"
    fi
}
# $1: what the log of the refused release must hold to show why it failed
refused_because() {
    grep -q "$1" "$work/refused.log" || { cat "$work/refused.log"; fail "no '$1' in its log"; }
}
refused 'echo >>README.md'
refused_because 'the work tree has changes'
echo "as expected, release.sh refuses a changed work tree, saying why, and leaves no package"
commit='git -c user.name=check -c user.email=check@localhost commit --quiet -am'
refused "sed -i 's/value of a :/value of a: /' main.cpp && $commit 'A wrong report'"
# A summary of failed tests here is the proof, not a failure of this check.
refused_because 'tests failed out of'
echo "as expected, release.sh makes no package of a commit whose suite fails"
refused "sed -i 's/033]0;/033]2;/' compat/console_title.cpp && $commit 'A wrong title'"
refused_because 'quendrill-.*-win32.zip generated'
refused_because 'tests failed out of'
echo "as expected, release.sh leaves no zip when the native suite fails after it was made"
refused "sed -i 's/ || _doserrno == pipe_not_connected//' compat/standard_output.h &&
    $commit 'The code of a vanished reader that wine gives left unmapped'"
refused_because 'write_error.reader_that_leaves_early (Failed)'
refused_because 'write_error_cause.vanished_reader_is_a_broken_pipe (Failed)'
echo "as expected, release.sh makes no package of a commit whose Windows program alone is wrong," \
    "naming the failing cases"

# Settings that reach every configure of the Windows program, its tests' included, through the
# toolchain file, which is read at project(): the promises that release.sh reads from the
# unpacked zip must refuse them.
# $1: the line added to the toolchain file, $2: what the refusal must say
refused_setting() {
    refused "echo '$1' >>cmake/mingw-w64-i686.cmake && $commit 'A toolchain file that says: $1'"
    refused_because "$2"
    echo "as expected, release.sh refuses a toolchain file that says $1: $2"
}
refused_setting 'set(QUENDRILL_LINK_STATICALLY OFF CACHE STRING forced FORCE)' \
    'quendrill.exe imports only KERNEL32.dll and msvcrt.dll, but it imports libgcc_s_dw2-1.dll'
refused_setting 'set(QUENDRILL_LINK_STATICALLY OFF)' \
    'quendrill.exe imports only KERNEL32.dll and msvcrt.dll, but it imports libgcc_s_dw2-1.dll'
refused_setting 'set(CMAKE_STRIP /bin/true CACHE FILEPATH forced FORCE)' \
    'quendrill.exe is stripped, but it has debug sections'

refused "echo 'tests/harness.py export-ignore' >.gitattributes && git add .gitattributes &&
    $commit 'A source archive without a file the tests need'"
refused_because 'a release promises that its source passes: '
echo "as expected, release.sh refuses a source archive that lacks a file its tests need"
