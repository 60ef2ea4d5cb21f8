#!/bin/sh
# Makes a release of the commit checked out, by the release workflow presets: the same bytes
# whoever builds it, and no package at all unless both programs pass their tests.
set -eu
cd "$(dirname "$0")/.."

# Packages of an earlier release, or the zip of a release whose native tests then fail, would
# pass for this commit's. Whatever ends this script early removes them.
packages="build/release-windows/packages build/release-native/packages"
# shellcheck disable=SC2086 # two folders
rm -rf $packages
trap 'rm -rf $packages' EXIT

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

# --fresh: a cache left in these trees by an earlier configure would reach the packages.
for platform in windows native; do
    env -i "$@" cmake --workflow --preset "release-$platform" --fresh
done
trap - EXIT
echo "release.sh: packages and checksums are in build/release-windows/packages and" \
    "build/release-native/packages"
