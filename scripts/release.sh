#!/bin/sh
# Makes a release of the commit checked out, by the release workflow presets: the same bytes
# whoever builds it, and no package at all unless both programs pass their tests, the packages
# keep what a release promises (scripts/read-release.sh), and the source it offers builds and
# passes its tests. Where a tool it runs is missing or broken, it exits with 3 before it builds
# anything, naming the tool and what installs it.
set -eu
unset CDPATH # .ci/run says why
scripts=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=/dev/null # scripts/steps.sh, checked on its own
. "$scripts/steps.sh"
as_subreaper "$0" "$@"
cd "$scripts/.."

# Every process of the release ($1, its pid) and every wine program of its own prefixes, the
# suite's and, once it has its temporary folder, the reader's.
end_release() {
    end_all "$1" build/release-windows/tests/wineprefix ${scratch:+"$scratch/reader"} || true
}

# The prefix in which the zip's exe is read, booted beside the builds, so that a wine that fails
# to start refuses the release before the native program is compiled.
boot_reader() {
    mkdir "$scratch/reader-home"
    env -i PATH=/usr/bin:/bin LC_ALL=C HOME="$scratch/reader-home" \
        tests/wine.sh "$scratch/reader" --start || {
        echo "release.sh: wine failed to start, with status $?, so the zip's exe cannot be" \
            "read (wine.sh's reason is above)" >&2
        exit 3
    }
}

# The rest of the native workflow, in the builds' environment ($@), after its configure; then it
# reads its package, so that a broken one stops the release early, and builds and tests the
# source archive, beside the Windows suite.
native_rest() {
    for tool in "cmake --build" ctest cpack; do
        # shellcheck disable=SC2086 # a command of words
        env -i "$@" $tool --preset release-native
    done
    scripts/read-release.sh tarball build/release-native/packages/quendrill-*-Linux-*.tar.gz

    # The source: unpacked where no clone lies above it, it builds and passes its tests by the
    # commands of its own README, in the builds' environment.
    mkdir "$scratch/source"
    env -i PATH=/usr/bin:/bin LC_ALL=C \
        tar -xzf build/release-native/packages/quendrill-*-source.tar.gz -C "$scratch/source"
    source_tree=$(echo "$scratch"/source/*/)
    if env -i PATH=/usr/bin:/bin git -C "$source_tree" rev-parse --git-dir >/dev/null 2>&1; then
        echo "release.sh: its source must build outside any clone, but $scratch lies inside" \
            "one" >&2
        exit 1
    fi
    # The source's README.md: its build line and its test command, commands of "Build and run".
    build_line=$("$scripts/doc-commands.sh" "$source_tree/README.md" "Build and run" |
        grep -x 'cmake --preset default && .* && build/default/quendrill') || { echo "release.sh:" \
        "the source's README.md gives no build command" >&2; exit 1; }
    test_line=$("$scripts/doc-commands.sh" "$source_tree/README.md" "Build and run" |
        grep -x 'cmake --workflow --preset default') ||
        { echo "release.sh: the source's README.md gives no test command" >&2; exit 1; }
    for line in "$build_line" "$test_line"; do
        env -i -C "$source_tree" "$@" sh -c "$line" >"$scratch/source.log" 2>&1 || {
            cat "$scratch/source.log"
            echo "release.sh: a release promises that its source passes: ${line#    }" >&2
            exit 1
        }
    done
    echo "release.sh: the source archive, unpacked outside any clone, builds and passes its" \
        "tests"
}

# A branch of the release, which runs beside the rest, started by branch (below):
#
#   scripts/release.sh --branch SCRATCH RELEASE COMMAND [ARG...]
#
# runs a command, or a function of this script's, with SCRATCH for the release's temporary
# folder. A branch that fails ends every other process of the release (RELEASE) at once, before
# it exits with its status: the release learns of the failure from that status, as it waits for
# each branch, and no signal could be lost. A branch ended so, by a TERM that it does not trap,
# ends nothing.
if [ "${1:-}" = --branch ]; then
    scratch=$2 release=$3
    shift 3
    # shellcheck disable=SC2317 # run by the EXIT trap
    ended() {
        branch_status=$?
        trap '' HUP INT QUIT TERM
        [ "$branch_status" -eq 0 ] || end_release "$release"
        exit "$branch_status"
    }
    trap ended EXIT
    "$@"
    exit 0
fi

# Packages of an earlier release, or the zip of a release whose native tests then fail, would
# pass for this commit's. Whatever ends this script removes them unless the release is made,
# saying so in its last line, and every time its temporary folder and every wine program of its
# own prefixes. A signal first ends every process that the release started (end_all), then
# shows each branch's output as far as it got.
packages="build/release-windows/packages build/release-native/packages"
scratch=
unshown=" "
made=
clean_up() {
    end_release $$
    for branch in $unshown; do
        cat "$scratch/$branch.log" >&2 2>/dev/null || true
    done
    if [ -n "$scratch" ]; then
        rm -rf "$scratch"
    fi
    if [ -z "$made" ]; then
        # shellcheck disable=SC2086 # two folders
        rm -rf $packages
        echo "release.sh: so the release is refused, and leaves no package" >&2
    fi
}
on_exit clean_up
# shellcheck disable=SC2119 # the release's tools alone
release_tools
# shellcheck disable=SC2086 # two folders
rm -rf $packages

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
# other tools first. Their temporary files go into this script's folder, which goes whatever
# ends it.
scratch=$(mktemp -d)
mkdir "$scratch/tmp"
set -- PATH=/usr/bin:/bin SOURCE_DATE_EPOCH="$epoch" TMPDIR="$scratch/tmp"
for name in HOME USER LOGNAME TZ LANG LANGUAGE LC_ALL LC_CTYPE LC_NUMERIC LC_TIME \
    LC_COLLATE LC_MONETARY LC_MESSAGES LC_PAPER LC_NAME LC_ADDRESS LC_TELEPHONE \
    LC_MEASUREMENT LC_IDENTIFICATION; do
    if eval "[ -n \"\${$name+set}\" ]"; then
        eval "set -- \"\$@\" \"$name=\${$name}\""
    fi
done

# $1: a branch's name, then its command: starts it in a session of its own, as a step
# (scripts/steps.sh), with its output in a file, shown whole once it ends (await).
branch() {
    name=$1
    shift
    setsid "$scripts/release.sh" --branch "$scratch" $$ "$@" >"$scratch/$name.log" 2>&1 \
        </dev/null &
    eval "$name=\$!"
    unshown="$unshown$name "
}
# $@: branches' names: waits for each in turn and shows its output. A branch that failed has
# ended the others, and one that failed of itself has a status other than 143, the TERM's of one
# that it ended: that status is the release's. The shell's word for a job that a signal ended
# (Terminated) is kept out of each wait: the release says itself why it ends.
await() {
    for name in "$@"; do
        status=0
        eval "wait \"\$$name\"" 2>/dev/null || status=$?
        unshown="${unshown%%" $name "*} ${unshown#*" $name "}"
        if [ $status -eq 0 ]; then
            cat "$scratch/$name.log"
            continue
        fi
        cat "$scratch/$name.log" >&2
        [ $status -eq 143 ] || exit $status
        # shellcheck disable=SC2086 # names
        await $unshown
        exit 1
    done
}

# --fresh: a cache left in these trees by an earlier configure would reach the packages.
branch reader boot_reader
branch windows env -i "$@" cmake --workflow --preset release-windows --fresh
branch configure env -i "$@" cmake --preset release-native --fresh
await reader configure
branch native native_rest "$@"
# The zip is read as soon as it is made, beside the native branch.
await windows
run scripts/read-release.sh zip build/release-windows/packages/quendrill-*-win32.zip \
    "$scratch/reader"
await native
echo "release.sh: the zip and the tarball keep their promises: self-contained, stripped, the" \
    "exe's report under wine"

# CPack's staging tree, which it leaves beside the packages it has moved out of it.
rm -rf build/release-*/packages/_CPack_Packages
made=yes
echo "release.sh: packages and checksums are in build/release-windows/packages and" \
    "build/release-native/packages"
