#!/bin/sh
# Installs what builds and tests the Windows program on Debian: the MinGW-w64 cross compiler for
# 32-bit Windows and wine to run its result. Does nothing when they are all there, and fails,
# saying what is still missing, where the packages leave wine or its server where the tests do
# not look: tests/wine.sh finds them for the tests, and for the configure's message.
#
#   scripts/install-mingw-w64-i686.sh
set -eu
unset CDPATH # .ci/run says why
# shellcheck source=/dev/null # scripts/steps.sh, checked on its own
. "$(dirname "$0")/steps.sh"
takes_no_arguments "$0" "$@"
cd "$(dirname "$0")/.."

# The packages still missing.
set --
for package in g++-mingw-w64-i686 wine wine32:i386; do
    dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q ' installed$' ||
        set -- "$@" "$package"
done
if [ "$#" -gt 0 ]; then
    as_root=
    [ "$(id -u)" -eq 0 ] || as_root=sudo

    # wine32 is a package of the i386 architecture.
    dpkg --print-foreign-architectures | grep -qx i386 || $as_root dpkg --add-architecture i386
    $as_root apt-get update -q
    $as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@"
fi
if ! tests/wine.sh --which >/dev/null; then
    echo "install-mingw-w64-i686.sh: the packages are installed, but wine is not whole" >&2
    exit 1
fi
