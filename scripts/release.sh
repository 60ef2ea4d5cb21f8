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

# Packages of an earlier release, or the zip of a release whose native tests then fail, would
# pass for this commit's. Whatever ends this script removes them unless the release is made,
# saying so in its last line, and every time its temporary folder and every wine program of its
# own prefixes. A signal first ends every process that the release started (end_all).
packages="build/release-windows/packages build/release-native/packages"
suite_prefix=build/release-windows/tests/wineprefix
scratch=
made=
clean_up() {
    # Wine's services take no TERM, and would hold end_all through its grace
    # (scripts/reaper.py): the stop of their server ends them, side by side with end_all.
    end_all &
    if [ -d "$suite_prefix" ]; then
        tests/wine.sh "$suite_prefix" --stop &
    fi
    wait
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

# --fresh: a cache left in these trees by an earlier configure would reach the packages. Each
# package is read as soon as it is made, so that a broken one stops the release early.
for platform in windows native; do
    run env -i "$@" cmake --workflow --preset "release-$platform" --fresh
    # CPack's staging tree, which it leaves beside the packages it has moved out of it.
    rm -rf "build/release-$platform/packages/_CPack_Packages"
    if [ $platform = windows ]; then
        run scripts/read-release.sh zip build/release-windows/packages/quendrill-*-win32.zip
    else
        run scripts/read-release.sh tarball \
            build/release-native/packages/quendrill-*-Linux-*.tar.gz
    fi
done
echo "release.sh: the zip and the tarball keep their promises: self-contained, stripped, the" \
    "exe's report under wine"

# The source: unpacked where no clone lies above it, it builds and passes its tests by the
# commands of its own README, in the builds' environment.
mkdir "$scratch/source"
env -i PATH=/usr/bin:/bin LC_ALL=C \
    tar -xzf build/release-native/packages/quendrill-*-source.tar.gz -C "$scratch/source"
source_tree=$(echo "$scratch"/source/*/)
if env -i PATH=/usr/bin:/bin git -C "$source_tree" rev-parse --git-dir >/dev/null 2>&1; then
    echo "release.sh: its source must build outside any clone, but $scratch lies inside one" >&2
    exit 1
fi
# The source's README.md: its build line and its test command, each a whole line indented by
# four spaces.
build_line=$(grep -x '    cmake --preset default && .* && build/default/quendrill' \
    "$source_tree/README.md") || { echo "release.sh: the source's README.md gives no build" \
    "command" >&2; exit 1; }
test_line=$(grep -x '    cmake --workflow --preset default' "$source_tree/README.md") ||
    { echo "release.sh: the source's README.md gives no test command" >&2; exit 1; }
for line in "$build_line" "$test_line"; do
    run env -i -C "$source_tree" "$@" sh -c "$line" >"$scratch/source.log" 2>&1 || {
        cat "$scratch/source.log"
        echo "release.sh: a release promises that its source passes: ${line#    }" >&2
        exit 1
    }
done
echo "release.sh: the source archive, unpacked outside any clone, builds and passes its tests"

made=yes
echo "release.sh: packages and checksums are in build/release-windows/packages and" \
    "build/release-native/packages"
