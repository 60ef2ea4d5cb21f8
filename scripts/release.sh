#!/bin/sh
# Makes a release of the commit checked out, by the release workflow presets: the same bytes
# whoever builds it, and no package at all unless both programs pass their tests, the packages
# keep what a release promises, and the source it offers builds and passes its tests.
set -eu
cd "$(dirname "$0")/.."

# Packages of an earlier release, or the zip of a release whose native tests then fail, would
# pass for this commit's. Whatever ends this script early removes them.
packages="build/release-windows/packages build/release-native/packages"
# shellcheck disable=SC2086 # two folders
rm -rf $packages
unpacked=
trap 'rm -rf $packages ${unpacked:+"$unpacked"}' EXIT

changes=$(git status --porcelain --untracked-files=no)
if [ -n "$changes" ]; then
    printf 'release.sh: the work tree has changes, and a release is made of a commit:\n%s\n' \
        "$changes" >&2
    exit 1
fi

# The archives' entries, and the header that strip rewrites in the exe, take their time from the
# commit rather than from the clock.
epoch=$(git log -1 --format=%ct)

# Only what is not a choice of tools reaches the builds: no compilers, generator, flags,
# launchers, toolchain files or CMake settings of the builder's own, and no PATH that would find
# other tools first.
set -- PATH=/usr/bin:/bin SOURCE_DATE_EPOCH="$epoch"
for name in HOME USER LOGNAME TMPDIR TZ LANG LANGUAGE LC_ALL LC_CTYPE LC_NUMERIC LC_TIME \
    LC_COLLATE LC_MONETARY LC_MESSAGES LC_PAPER LC_NAME LC_ADDRESS LC_TELEPHONE \
    LC_MEASUREMENT LC_IDENTIFICATION; do
    if eval "[ -n \"\${$name+set}\" ]"; then
        eval "set -- \"\$@\" \"$name=\${$name}\""
    fi
done

# What a release promises of its packages is read from them as unpacked, by tools that no preset,
# toolchain file, cache or environment of the build reaches, against what is written here: a
# setting that moved the build would move its tests too. The reads run in an environment of
# their own, so that no TAR_OPTIONS, UNZIP, WINE* or translated messages change what they see.
unpacked=$(mktemp -d)
mkdir "$unpacked/home"
read_as_released() {
    env -i PATH=/usr/bin:/bin LC_ALL=C HOME="$unpacked/home" "$@"
}
broken() {
    echo "release.sh: a release promises that $*; so it is refused, and leaves no package" >&2
    exit 1
}
report=$(printf '%s\r\n' 'Before swap, value of a :100' 'Before swap, value of b :200' \
    'After swap, value of a :100' 'After swap, value of b :200')

# The zip: one self-contained, stripped exe, which prints the report under wine with no DLL
# folder, in a prefix of its own.
check_zip() {
    mkdir "$unpacked/zip"
    read_as_released unzip -q build/release-windows/packages/quendrill-*-win32.zip \
        -d "$unpacked/zip"
    exe=$(echo "$unpacked"/zip/*/quendrill.exe)
    [ -f "$exe" ] || broken "the zip holds a folder with quendrill.exe"
    headers=$(read_as_released i686-w64-mingw32-objdump --private-headers "$exe")
    for dll in $(echo "$headers" | sed -n 's/^\tDLL Name: //p'); do
        case $dll in
        KERNEL32.dll | msvcrt.dll) ;;
        *) broken "quendrill.exe imports only KERNEL32.dll and msvcrt.dll, but it imports $dll" ;;
        esac
    done
    if read_as_released i686-w64-mingw32-objdump --section-headers "$exe" | grep -q '\.debug_'
    then
        broken "quendrill.exe is stripped, but it has debug sections"
    fi
    if ! read_as_released i686-w64-mingw32-objdump --syms "$exe" | grep -qx 'no symbols'; then
        broken "quendrill.exe is stripped, but it has a symbol table"
    fi
    prefix=$unpacked/wineprefix
    read_as_released tests/wine.sh "$prefix" --start
    status=0
    printed=$(read_as_released tests/wine.sh "$prefix" "$exe" </dev/null) || status=$?
    read_as_released tests/wine.sh "$prefix" --stop
    if [ "$printed" != "$report" ] || [ $status -ne 0 ]; then
        broken "quendrill.exe prints the report alone and exits with 0 under wine, with no DLL" \
            "folder, but it exited with $status and printed, in quotes: \"$printed\""
    fi
}

# The tarball: a stripped program that needs neither a program interpreter nor a shared library.
check_tarball() {
    mkdir "$unpacked/tarball"
    read_as_released tar -xzf build/release-native/packages/quendrill-*-Linux-*.tar.gz \
        -C "$unpacked/tarball"
    program=$(echo "$unpacked"/tarball/*/bin/quendrill)
    [ -f "$program" ] || broken "the tarball holds bin/quendrill"
    headers=$(read_as_released readelf --program-headers --dynamic --wide "$program")
    interpreter=$(echo "$headers" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]/\1/p')
    [ -z "$interpreter" ] ||
        broken "bin/quendrill needs no program interpreter, but it asks for $interpreter"
    for library in $(echo "$headers" | sed -n 's/.*(NEEDED).*Shared library: \[\(.*\)\]/\1/p'); do
        broken "bin/quendrill needs no shared library, but it needs $library"
    done
    if read_as_released readelf --sections --wide "$program" | grep -qE '\.symtab|\.debug_'; then
        broken "bin/quendrill is stripped, but it has a symbol table or debug sections"
    fi
}

# The source: unpacked where no clone lies above it, it builds and passes its tests by the
# commands of its own README, in the builds' environment, given as arguments.
check_source() {
    mkdir "$unpacked/source"
    read_as_released tar -xzf build/release-native/packages/quendrill-*-source.tar.gz \
        -C "$unpacked/source"
    cd "$unpacked"/source/*/
    if read_as_released git rev-parse --git-dir >/dev/null 2>&1; then
        broken "its source builds outside any clone, but $unpacked lies inside one"
    fi
    build_line=$(grep -x '    cmake --preset default && .* && build/default/quendrill' README.md) ||
        broken "the source's README.md gives its build command"
    test_line=$(grep -x '    cmake --workflow --preset default' README.md) ||
        broken "the source's README.md gives its test command"
    for line in "$build_line" "$test_line"; do
        env -i "$@" sh -c "$line" >"$unpacked/source.log" 2>&1 ||
            { cat "$unpacked/source.log"; broken "its source passes: ${line#    }"; }
    done
}

# --fresh: a cache left in these trees by an earlier configure would reach the packages. Each
# package is read as soon as it is made, so that a broken one stops the release early.
for platform in windows native; do
    env -i "$@" cmake --workflow --preset "release-$platform" --fresh
    # CPack's staging tree, which it leaves beside the packages it has moved out of it.
    rm -rf "build/release-$platform/packages/_CPack_Packages"
    if [ $platform = windows ]; then
        check_zip
    else
        check_tarball
    fi
done
echo "release.sh: the zip and the tarball keep their promises: self-contained, stripped, the" \
    "exe's report under wine"
(check_source "$@")
echo "release.sh: the source archive, unpacked outside any clone, builds and passes its tests"

trap - EXIT
rm -rf "$unpacked"
echo "release.sh: packages and checksums are in build/release-windows/packages and" \
    "build/release-native/packages"
