#!/bin/sh
# Makes a release of the commit checked out: the Windows zip and the native tarball, each beside
# its SHA-256 checksum file, the same bytes whoever builds them, wherever and whenever. Needs git,
# CMake, what the Windows build needs (scripts/install-mingw-w64-i686.sh), GNU tar, gzip and zip.
set -eu
cd "$(dirname "$0")/.."

if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    echo "release.sh: the work tree has changes, and a release is made of a commit" >&2
    exit 1
fi
# The archives' entries, and the header that strip rewrites in the exe, take their time from the
# commit rather than from the clock.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH

# Flags of the builder's own would make other programs.
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
for preset in windows default; do
    # From scratch: options cached by an earlier configure would make another release.
    cmake --preset "$preset" --fresh
    cmake --build --preset "$preset"
    cpack --preset "$preset"
done
echo "release.sh: packages and checksums are in build/windows/packages and build/default/packages"
