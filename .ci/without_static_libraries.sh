#!/bin/sh
# Runs a command as on a host without the static C and C++ libraries, as Fedora is by default:
# in a mount namespace of its own, an empty file lies over each of them.
#
#   .ci/without_static_libraries.sh COMMAND [ARG...]
set -eu

empty=$(mktemp)
# shellcheck disable=SC2016 # expanded by the shell in the namespace
exec unshare --mount sh -c '
    empty=$1
    shift
    for library in libc.a libm.a libstdc++.a; do
        mount --bind "$empty" "$(g++ -print-file-name=$library)"
    done
    rm "$empty"
    exec "$@"' sh "$empty" "$@"
