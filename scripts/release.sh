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

# Wine's services take no TERM, and would hold end_all through its grace (scripts/reaper.py):
# the stop of their server ends them, side by side with end_all. $1: the release's temporary
# folder, if it has one.
stop_wine() {
    for prefix in build/release-windows/tests/wineprefix ${1:+"$1/reader"}; do
        if [ -d "$prefix" ]; then
            tests/wine.sh "$prefix" --stop &
        fi
    done
}

# The release's branches, which it runs side by side by this script again:
#
#   scripts/release.sh --branch BRANCH SCRATCH RELEASE NAME=VALUE...
#
# Each runs in the builds' environment (NAME=VALUE..., below): windows, the Windows workflow;
# configure, the native one's configure; and native, the rest of it, which then reads its
# package, so that a broken one stops the release early, and builds and tests the source
# archive, beside the Windows suite. --fresh: a cache left in these trees by an earlier
# configure would reach the packages. A branch that fails ends every other process of the
# release (RELEASE) at once, before it exits with its status: the release learns of the failure
# from that status, as it waits for each branch, and no signal could be lost. A branch ended so,
# by a TERM that it does not trap, ends nothing.
if [ "${1:-}" = --branch ]; then
    platform=$2 scratch=$3 release=$4
    shift 4
    # shellcheck disable=SC2317 # run by the EXIT trap
    ended() {
        branch_status=$?
        trap '' HUP INT QUIT TERM
        if [ "$branch_status" -ne 0 ]; then
            end_all "$release" &
            stop_wine "$scratch"
            wait 2>/dev/null
        fi
        exit "$branch_status"
    }
    trap ended EXIT
    case $platform in
    windows) env -i "$@" cmake --workflow --preset release-windows --fresh ;;
    configure) env -i "$@" cmake --preset release-native --fresh ;;
    native)
        for tool in "cmake --build" ctest cpack; do
            # shellcheck disable=SC2086 # a command of words
            env -i "$@" $tool --preset release-native
        done
        ;;
    esac
    # CPack's staging tree, which it leaves beside the packages it has moved out of it.
    rm -rf build/release-*/packages/_CPack_Packages
    [ "$platform" = native ] || exit 0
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
    # The source's README.md: its build line and its test command, each a whole line indented by
    # four spaces.
    build_line=$(grep -x '    cmake --preset default && .* && build/default/quendrill' \
        "$source_tree/README.md") || { echo "release.sh: the source's README.md gives no" \
        "build command" >&2; exit 1; }
    test_line=$(grep -x '    cmake --workflow --preset default' "$source_tree/README.md") ||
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
    exit 0
fi

# Packages of an earlier release, or the zip of a release whose native tests then fail, would
# pass for this commit's. Whatever ends this script removes them unless the release is made,
# saying so in its last line, and every time its temporary folder and every wine program of its
# own prefixes. A signal first ends every process that the release started (end_all), then
# shows each branch's output as far as it got.
packages="build/release-windows/packages build/release-native/packages"
scratch=
unshown=
made=
# $1: a branch, which leads its group: sends the group TERM while the branch is a child of this
# script's, alive or not yet reaped; the group of one reaped may be another's by now.
term_group() {
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    # shellcheck disable=SC2086 # the fields after the command's name: state, parent...
    set -- "$1" ${stat##*) }
    [ "$3" = $$ ] || return 0
    kill -s TERM -- "-$1" 2>/dev/null || true
}
clean_up() {
    # The branches' groups first, at once: a suite that the stop of wine below made fail fast
    # would otherwise run on to its end before end_all's TERM came.
    for branch in ${windows:-} ${configure:-} ${native:-}; do
        term_group "$branch"
    done
    end_all &
    stop_wine "$scratch"
    wait 2>/dev/null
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

# The prefix in which the zip's exe is read is booted first, beside the Windows branch and the
# native configure, so that a wine that fails to start refuses the release before the native
# program is compiled; then the rest of the native branch. Each runs in a session of its own, as
# a step (scripts/steps.sh), with its output in a file, shown whole once it ends. The zip is read
# as soon as it is made, beside the native branch. A branch that failed of itself has a status
# other than 143, the TERM's of one that it ended, and it is the release's. The shell's word for
# a job that a signal ended (Terminated) is kept out of each wait of this script's: the release
# says itself why it ends.
unshown="configure windows native"
mkdir "$scratch/reader-home"
setsid env -i PATH=/usr/bin:/bin LC_ALL=C HOME="$scratch/reader-home" \
    tests/wine.sh "$scratch/reader" --start >"$scratch/reader.log" 2>&1 </dev/null &
boot=$!
setsid "$scripts/release.sh" --branch windows "$scratch" $$ "$@" >"$scratch/windows.log" 2>&1 \
    </dev/null &
windows=$!
setsid "$scripts/release.sh" --branch configure "$scratch" $$ "$@" >"$scratch/configure.log" \
    2>&1 </dev/null &
configure=$!
booted=0
wait "$boot" 2>/dev/null || booted=$?
if [ $booted -ne 0 ]; then
    # A branch that failed has ended the boot too, and its own status tells it apart. A wait
    # for all would forget, in some shells, the statuses of the branches.
    (stop_wine "$scratch" && wait) &
    stopping=$!
    end_all
    wait "$stopping" 2>/dev/null || true
    for branch in "$windows" "$configure"; do
        status=0
        wait "$branch" 2>/dev/null || status=$?
        [ $status -eq 143 ] || [ $status -eq 0 ] || exit $status
    done
    cat "$scratch/reader.log" >&2
    echo "release.sh: wine failed to start, with status $booted, so the zip's exe cannot be" \
        "read (wine.sh's reason is above)" >&2
    exit 3
fi
status=0
wait "$configure" 2>/dev/null || status=$?
unshown="windows native"
if [ $status -ne 0 ]; then
    cat "$scratch/configure.log" >&2
    [ $status -ne 143 ] || status=1
    exit $status
fi
cat "$scratch/configure.log"
setsid "$scripts/release.sh" --branch native "$scratch" $$ "$@" >"$scratch/native.log" 2>&1 \
    </dev/null &
native=$!
refused="" failed=""
for branch in windows native; do
    status=0
    if [ $branch = windows ]; then
        wait "$windows" 2>/dev/null || status=$?
        unshown=native
    else
        wait "$native" 2>/dev/null || status=$?
        unshown=
    fi
    if [ $status -eq 0 ]; then
        cat "$scratch/$branch.log"
        if [ $branch = windows ]; then
            run scripts/read-release.sh zip build/release-windows/packages/quendrill-*-win32.zip \
                "$scratch/reader"
        fi
        continue
    fi
    cat "$scratch/$branch.log" >&2
    refused=yes
    [ $status -eq 143 ] || failed=${failed:-$status}
done
[ -z "$refused" ] || exit "${failed:-1}"
echo "release.sh: the zip and the tarball keep their promises: self-contained, stripped, the" \
    "exe's report under wine"

made=yes
echo "release.sh: packages and checksums are in build/release-windows/packages and" \
    "build/release-native/packages"
