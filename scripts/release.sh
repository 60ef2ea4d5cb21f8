#!/bin/sh
# Makes a release of the commit checked out, by the release workflow presets: the same bytes
# whoever builds it, and no package at all unless both programs pass their tests, the packages
# keep what a release promises (scripts/read-release.sh), and the source it offers builds and
# passes its tests. Where a tool it runs is missing or broken, it exits with 3 before it builds
# anything, naming the tool and what installs it.
#
#   scripts/release.sh
set -eu
unset CDPATH # .ci/run says why
scripts=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=/dev/null # scripts/steps.sh, checked on its own
. "$scripts/steps.sh"
takes_no_arguments "$0" "$@"
lead_group "$0"
cd "$scripts/.."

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
    env QUENDRILL_GROUP=$$ scripts/read-release.sh tarball \
        build/release-native/packages/quendrill-*-Linux-*.tar.gz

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
    commands=$("$scripts/doc-commands.sh" "$source_tree/README.md" "Build and run")
    build_line=$(echo "$commands" |
        grep -x 'cmake --preset default && .* && build/default/quendrill') || { echo "release.sh:" \
        "the source's README.md gives no build command" >&2; exit 1; }
    test_line=$(echo "$commands" | grep -x 'cmake --workflow --preset default') ||
        { echo "release.sh: the source's README.md gives no test command" >&2; exit 1; }
    for line in "$build_line" "$test_line"; do
        env -i -C "$source_tree" "$@" sh -c "$line" >"$scratch/source.log" 2>&1 || {
            cat "$scratch/source.log"
            echo "release.sh: a release promises that its source passes: $line" >&2
            exit 1
        }
    done
    echo "release.sh: the source archive, unpacked outside any clone, builds and passes its" \
        "tests"
}

# How a release ends, whatever ends it: every step, a branch's too, and all they run are sent
# TERM, as one process group (scripts/steps.sh), and waited for; then the wine prefixes' servers
# end by wine's own stop, with every program of theirs; each branch's output is shown as far as
# it got. Packages of an earlier release, or the zip of a release whose native tests then fail,
# would pass for this commit's: they go unless the release is made, as the last line says, and
# so does the temporary folder. Its status is the failure's, or 128 and the signal's number.
packages="build/release-windows/packages build/release-native/packages"
scratch=
unshown=" "
made=
clean_up() {
    term_steps
    # Bash's word for each job that the TERM ended (Terminated): the release says why it ends.
    wait 2>/dev/null
    for prefix in build/release-windows/tests/wineprefix ${scratch:+"$scratch/reader"}; do
        [ ! -d "$prefix" ] || tests/wine.sh "$prefix" --stop
    done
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
on_signal clean_up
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
# ends it, and which is absolute, whatever TMPDIR is: the steps run in other folders.
scratch=$(mktemp -d)
scratch=$(cd "$scratch" && pwd)
mkdir "$scratch/tmp"
set -- PATH=/usr/bin:/bin SOURCE_DATE_EPOCH="$epoch" TMPDIR="$scratch/tmp"
for name in HOME USER LOGNAME TZ LANG LANGUAGE LC_ALL LC_CTYPE LC_NUMERIC LC_TIME \
    LC_COLLATE LC_MONETARY LC_MESSAGES LC_PAPER LC_NAME LC_ADDRESS LC_TELEPHONE \
    LC_MEASUREMENT LC_IDENTIFICATION; do
    if eval "[ -n \"\${$name+set}\" ]"; then
        eval "set -- \"\$@\" \"$name=\${$name}\""
    fi
done

# $1: a branch's name, then its command, which runs as a job beside the rest, its output in a
# file, shown whole once it ends (await). A branch that fails says so at once: it leaves its
# status in a file and sends the release USR1, whose trap ends the release with that status. One
# that the release's end has sent TERM ends by it, saying nothing.
trap 'exit "$(cat "$scratch/failed")"' USR1
branch() {
    name=$1
    shift
    (
        trap 'status=$? && [ $status -eq 0 ] || { echo $status >"$scratch/failed" &&
            kill -s USR1 $$; }' EXIT
        "$@"
    ) >"$scratch/$name.log" 2>&1 </dev/null &
    eval "$name=\$!"
    unshown="$unshown$name "
}
# $@: branches' names: waits for each in turn and shows its output. One that failed has ended the
# release by then; one that no failure of its own ended (a KILL) ends it with its status.
await() {
    for name in "$@"; do
        status=0
        eval "wait \"\$$name\"" || status=$?
        [ $status -eq 0 ] || exit $status
        unshown="${unshown%%" $name "*} ${unshown#*" $name "}"
        cat "$scratch/$name.log"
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
run env QUENDRILL_GROUP=$$ scripts/read-release.sh zip \
    build/release-windows/packages/quendrill-*-win32.zip "$scratch/reader"
await native
echo "release.sh: the zip and the tarball keep their promises: the files promised alone," \
    "self-contained, stripped, and each program's report, the exe's under wine"

# CPack's staging tree, which it leaves beside the packages it has moved out of it.
rm -rf build/release-*/packages/_CPack_Packages
made=yes
echo "release.sh: packages and checksums are in build/release-windows/packages and" \
    "build/release-native/packages"
