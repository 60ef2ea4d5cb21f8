#!/bin/sh
# Reads a package of a release, as unpacked, against what a release promises of it, written here:
#
#   scripts/read-release.sh zip quendrill-VERSION-win32.zip [PREFIX]
#   scripts/read-release.sh tarball quendrill-VERSION-Linux-ARCH.tar.gz
#
# Each package holds one folder, named as the package less its .zip or .tar.gz, and in it these
# files alone, each a plain file, and the folders they lie in: the zip's quendrill.exe,
# README.txt and THIRD-PARTY-NOTICES.txt; the tarball's bin/quendrill, share/man/man1/quendrill.1,
# share/doc/quendrill/README.md and share/doc/quendrill/THIRD-PARTY-NOTICES.txt. The zip: one
# self-contained, stripped exe, which prints the report alone, in CR LF lines, and exits with 0
# under wine with no DLL folder, in a prefix of its own: PREFIX, an absolute path, if given, is
# one made for this read alone, which it starts if need be (release.sh boots it beside the build)
# and stops. The tarball: a stripped program that needs neither a program interpreter nor a
# shared library, and prints the report alone, in LF lines, and exits with 0. Each report is
# read byte for byte, its last line end included. A
# broken promise, or a package that cannot be read, is told, naming the file, with status 1;
# status 2 is for a wrong command line alone, and 3 for a tool that is missing or broken here, or
# wine that fails to start: it is named, and the package is not blamed. release.sh reads each
# package so, and the release check hands it faulty ones.
#
# The reads are made by tools that no preset, toolchain file, cache or environment of the build
# reaches: a setting that moved the build would move its tests too. They run in an environment
# of their own, so that no TAR_OPTIONS, UNZIP, WINE* or translated messages change what they see.
set -eu
unset CDPATH # .ci/run says why
usage() { sed -n '/^#   scripts/s/^#   //p' "$0"; }
case $#:${1:-}:${3:-} in
2:zip: | 2:tarball: | 3:zip:/*) ;;
1:--help:)
    usage
    exit 0
    ;;
*)
    usage >&2
    exit 2
    ;;
esac
scripts=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=/dev/null # scripts/steps.sh, checked on its own
. "$scripts/steps.sh"
lead_group "$0" "$@"
kind=$1
unreadable() {
    echo "read-release.sh: the $kind $1 cannot be read: $2" >&2
    exit 1
}
if ! [ -f "$2" ] || ! [ -r "$2" ]; then
    unreadable "$2" "there is no such file, or it is not readable"
fi
package=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
cd "$scripts/.."
wine=$PWD/tests/wine.sh

if [ "$kind" = zip ]; then
    tools_run "unzip unzip -v" "binutils-mingw-w64-i686 i686-w64-mingw32-objdump --version" \
        "scripts/install-mingw-w64-i686.sh tests/wine.sh --which"
else
    tools_run "tar tar --version" "gzip gzip --version" "binutils readelf --version"
fi
# Absolute, whatever TMPDIR is: the reads run in other folders.
scratch=$(mktemp -d)
scratch=$(cd "$scratch" && pwd)
prefix=${3:-$scratch/wineprefix}
# Whatever ends the read: its step, then the prefix's server with every program of it, by wine's
# own stop; then its folder goes.
clean_up() {
    term_steps
    wait
    [ ! -d "$prefix" ] || "$wine" "$prefix" --stop
    rm -rf "$scratch"
}
on_signal clean_up
mkdir "$scratch/home" "$scratch/unpacked"
read_as_released() {
    run env -i PATH=/usr/bin:/bin LC_ALL=C HOME="$scratch/home" "$@"
}
broken() {
    echo "read-release.sh: a release promises that $*" >&2
    exit 1
}
# $1: a tool that reads the unpacked program, then its arguments. Its probe has shown that it
# runs, so a failure is the program's; the tool prints its reason itself.
read_by() {
    read_as_released "$@" ||
        broken "the $kind's program is one that $1 reads, but it failed (above)"
}

# $1: the line end, \r\n or \n: writes the report, each of its lines so ended, to a file of its
# own.
write_report() {
    for line in 'Before swap, value of a :100' 'Before swap, value of b :200' \
        'After swap, value of a :100' 'After swap, value of b :200'; do
        printf '%s%b' "$line" "$1"
    done >"$scratch/report"
}
# $1: the program's name in the words, $2: where it runs, then the command that runs it. What it
# prints is compared with the report byte for byte, trailing line ends included, and shown so.
prints_report() {
    who=$1 where=$2
    shift 2
    status=0
    read_as_released "$@" >"$scratch/printed" || status=$?
    same=0
    cmp -s "$scratch/report" "$scratch/printed" || same=$?
    if [ $same -gt 1 ]; then
        echo "read-release.sh: cmp failed, with status $same, so what $who printed was not" \
            "read" >&2
        exit 3
    fi
    if [ $same -ne 0 ] || [ $status -ne 0 ]; then
        echo "read-release.sh: a release promises that $who prints the report alone and exits" \
            "with 0$where, but it exited with $status and printed these bytes (od -c):" >&2
        od -c "$scratch/printed" >&2
        exit 1
    fi
}
# $1: the package's one folder, then the files it promises there. The package's entries, as its
# own listing names them ($scratch/entries), must be these and the folders they lie in, each
# once, nothing missing and nothing more; each file unpacks as a plain file, not a link.
holds_exactly() {
    folder=$1
    shift
    for file in "$@"; do
        path=$folder/$file
        echo "$path"
        while [ "${path%/*}" != "$path" ]; do
            path=${path%/*}
            echo "$path/"
        done
    done | LC_ALL=C sort -u >"$scratch/promised"
    LC_ALL=C sort "$scratch/entries" >"$scratch/held"
    lacking=$(LC_ALL=C comm -23 "$scratch/promised" "$scratch/held" | tr '\n' ' ')
    beyond=$(LC_ALL=C comm -13 "$scratch/promised" "$scratch/held" | tr '\n' ' ')
    files=$(printf '%s, ' "$@")
    promise="the $kind holds $folder/ with ${files%, } alone, and their folders"
    [ -z "$lacking" ] || broken "$promise, but it lacks ${lacking% }"
    [ -z "$beyond" ] || broken "$promise, but it holds also ${beyond% }"
    for file in "$@"; do
        if ! [ -f "$scratch/unpacked/$folder/$file" ] || [ -L "$scratch/unpacked/$folder/$file" ]
        then
            broken "$promise, but $folder/$file is not a plain file"
        fi
    done
}

read_zip() {
    read_as_released unzip -q "$package" -d "$scratch/unpacked" ||
        unreadable "$package" "unzip failed"
    read_as_released unzip -Z1 "$package" >"$scratch/entries" ||
        unreadable "$package" "unzip failed to list it"
    folder=$(basename "$package" .zip)
    exe=$scratch/unpacked/$folder/quendrill.exe
    [ -f "$exe" ] || broken "the zip holds a folder with quendrill.exe, named as the zip: $folder/"
    headers=$(read_by i686-w64-mingw32-objdump --private-headers "$exe")
    for dll in $(echo "$headers" | sed -n 's/^\tDLL Name: //p'); do
        case $dll in
        KERNEL32.dll | msvcrt.dll) ;;
        *) broken "quendrill.exe imports only KERNEL32.dll and msvcrt.dll, but it imports $dll" ;;
        esac
    done
    sections=$(read_by i686-w64-mingw32-objdump --section-headers "$exe")
    if echo "$sections" | grep -q '\.debug_'; then
        broken "quendrill.exe is stripped, but it has debug sections"
    fi
    symbols=$(read_by i686-w64-mingw32-objdump --syms "$exe")
    if ! echo "$symbols" | grep -qx 'no symbols'; then
        broken "quendrill.exe is stripped, but it has a symbol table"
    fi
    # After the exe's own promises, so that a run-time linked shared is told by its import, the
    # cause, rather than by the DLLs installed beside the exe for it.
    holds_exactly "$folder" quendrill.exe README.txt THIRD-PARTY-NOTICES.txt
    read_as_released "$wine" "$prefix" --start || {
        echo "read-release.sh: wine failed to start, with status $?, so quendrill.exe was not" \
            "run (wine.sh's reason is above)" >&2
        exit 3
    }
    write_report '\r\n'
    prints_report quendrill.exe " under wine, with no DLL folder" "$wine" "$prefix" "$exe"
}

read_tarball() {
    read_as_released tar -xzf "$package" -C "$scratch/unpacked" ||
        unreadable "$package" "tar failed"
    read_as_released tar -tzf "$package" >"$scratch/entries" ||
        unreadable "$package" "tar failed to list it"
    folder=$(basename "$package" .tar.gz)
    program=$scratch/unpacked/$folder/bin/quendrill
    [ -f "$program" ] ||
        broken "the tarball holds bin/quendrill, in a folder named as the tarball: $folder/"
    headers=$(read_by readelf --program-headers --dynamic --wide "$program")
    interpreter=$(echo "$headers" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]/\1/p')
    [ -z "$interpreter" ] ||
        broken "bin/quendrill needs no program interpreter, but it asks for $interpreter"
    for library in $(echo "$headers" | sed -n 's/.*(NEEDED).*Shared library: \[\(.*\)\]/\1/p'); do
        broken "bin/quendrill needs no shared library, but it needs $library"
    done
    sections=$(read_by readelf --sections --wide "$program")
    if echo "$sections" | grep -qE '\.symtab|\.debug_'; then
        broken "bin/quendrill is stripped, but it has a symbol table or debug sections"
    fi
    # As in the zip: the program's own promises first.
    holds_exactly "$folder" bin/quendrill share/man/man1/quendrill.1 \
        share/doc/quendrill/README.md share/doc/quendrill/THIRD-PARTY-NOTICES.txt
    write_report '\n'
    prints_report bin/quendrill "" "$program"
}

"read_$kind"
