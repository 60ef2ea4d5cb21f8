#!/bin/sh
# Runs a command as on a host that lacks what this one has, in a mount namespace of its own:
#
#   .ci/simulated_host.sh [--without-static-libraries] [--without-dpkg] [--linker-without-map]
#                         [--wine-that-crashes] -- COMMAND [ARG...]
#
#   --without-static-libraries  an empty file lies over libc.a, libm.a and libstdc++.a, as on
#                               Fedora as it comes
#   --without-dpkg              dpkg and dpkg-query cannot be run and /var/lib/dpkg is empty, as
#                               on Fedora, Arch or Alpine
#   --linker-without-map        CXXFLAGS makes GCC and Clang run an ld that refuses -Map, as
#                               macOS's does, and runs the real one otherwise
#   --wine-that-crashes         wine ends by SIGSEGV at once, as Debian 13's did in a container
#
# Run as root, which may make mount namespaces. A mount that fails stops it before the command.
set -eu

usage() {
    sed -n "2,/^set -eu/s/^# \{0,1\}//p" "$0" | sed "/^set -eu/d" >&2
    exit 2
}
hidden_libraries=
without_dpkg=
linker_without_map=
crashing_wine=
while [ $# -gt 0 ]; do
    case $1 in
    --without-static-libraries) hidden_libraries="libc.a libm.a libstdc++.a" ;;
    --without-dpkg) without_dpkg=yes ;;
    --linker-without-map) linker_without_map=yes ;;
    --wine-that-crashes) crashing_wine=yes ;;
    --) shift; break ;;
    *) usage ;;
    esac
    shift
done
[ $# -gt 0 ] || usage

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# dash runs no EXIT trap when a signal ends it.
trap 'rm -rf "$scratch"; trap - EXIT; exit 130' INT
trap 'rm -rf "$scratch"; trap - EXIT; exit 143' TERM
trap 'rm -rf "$scratch"; trap - EXIT; exit 129' HUP
: >"$scratch/empty"
mkdir "$scratch/empty-folder"
covered=
for library in $hidden_libraries; do
    covered="$covered $(g++ -print-file-name="$library")"
done
if [ -n "$without_dpkg" ]; then
    for tool in dpkg dpkg-query; do
        covered="$covered $(command -v $tool)"
    done
fi
if [ -n "$linker_without_map" ]; then
    mkdir "$scratch/linker"
    cat >"$scratch/linker/ld" <<'EOF'
#!/bin/sh
for argument in "$@"; do
    case $argument in
    -Map | -Map=*) echo "ld: unknown option: $argument" >&2; exit 1 ;;
    esac
done
exec /usr/bin/ld "$@"
EOF
    chmod 755 "$scratch/linker/ld"
    CXXFLAGS="-B$scratch/linker/${CXXFLAGS:+ $CXXFLAGS}"
    export CXXFLAGS
fi
if [ -n "$crashing_wine" ]; then
    printf '#!/bin/sh\nkill -s SEGV $$\n' >"$scratch/wine"
    chmod 755 "$scratch/wine"
fi

# shellcheck disable=SC2016 # expanded by the shell in the namespace
unshare --mount sh -euc '
    scratch=$1 covered=$2 without_dpkg=$3 crashing_wine=$4
    shift 4
    for file in $covered; do
        mount --bind "$scratch/empty" "$file"
    done
    if [ -n "$without_dpkg" ]; then
        mount --bind "$scratch/empty-folder" /var/lib/dpkg
    fi
    if [ -n "$crashing_wine" ]; then
        mount --bind "$scratch/wine" "$(command -v wine)"
    fi
    exec "$@"' sh "$scratch" "$covered" "$without_dpkg" "$crashing_wine" "$@"
