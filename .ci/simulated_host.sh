#!/bin/sh
# Runs a command as on a host that lacks what this one has, in a mount namespace of its own:
#
#   .ci/simulated_host.sh [--without-static-libraries] [--without-dpkg] [--linker-without-map]
#                         [--wine-that-crashes] -- COMMAND [ARG...]
#
#   --without-static-libraries  an empty file lies over libc.a, libm.a and libstdc++.a, and
#                               over libc++.a and libc++abi.a where Clang has them, as on Fedora
#                               as it comes
#   --without-dpkg              dpkg and dpkg-query cannot be run and /var/lib/dpkg is empty, as
#                               on Fedora, Arch or Alpine
#   --linker-without-map        the system's ld refuses -Map, as macOS's does, and links
#                               otherwise; whatever runs it, GCC or Clang, in any tree
#   --wine-that-crashes         wine ends by SIGSEGV at once, as Debian 13's did without /run/user
#
# Each command run so meets that host, a command in a tree configured by an earlier one too.
# Run as root, which may make mount namespaces. A mount that fails stops it before the command.
# The command runs as a step of scripts/steps.sh: no standard input, and a signal to this script
# ends it with all of its process group.
set -eu
unset CDPATH # .ci/run says why
scripts=$(cd "$(dirname "$0")/../scripts" && pwd)
# shellcheck source=/dev/null # scripts/steps.sh, checked on its own
. "$scripts/steps.sh"
lead_group "$0" "$@"

help() { sed -n "2,/^set -eu/s/^# \{0,1\}//p" "$0" | sed "/^set -eu/d"; }
usage() {
    help >&2
    exit 2
}
static_libraries=
without_dpkg=
linker_without_map=
crashing_wine=
while [ $# -gt 0 ]; do
    case $1 in
    --without-static-libraries) static_libraries=hidden ;;
    --without-dpkg) without_dpkg=yes ;;
    --linker-without-map) linker_without_map=yes ;;
    --wine-that-crashes) crashing_wine=yes ;;
    --help)
        help
        exit 0
        ;;
    --) shift; break ;;
    *) usage ;;
    esac
    shift
done
[ $# -gt 0 ] || usage

scratch=$(mktemp -d)
clean_up() {
    term_steps
    wait
    rm -rf "$scratch"
}
on_signal clean_up
: >"$scratch/empty"
mkdir "$scratch/empty-folder"
# Pairs of what is bound over what, in the namespace, in this order: a path a line, so that a
# name may hold a space.
: >"$scratch/mounts"
cover() {
    printf '%s\n%s\n' "$1" "$2" >>"$scratch/mounts"
}
if [ -n "$static_libraries" ]; then
    for library in libc.a libm.a libstdc++.a; do
        cover "$scratch/empty" "$(g++ -print-file-name="$library")"
    done
    if command -v clang++ >/dev/null; then
        for library in libc++.a libc++abi.a; do
            file=$(clang++ -stdlib=libc++ -print-file-name="$library")
            [ ! -f "$file" ] || cover "$scratch/empty" "$file"
        done
    fi
fi
if [ -n "$without_dpkg" ]; then
    for tool in dpkg dpkg-query; do
        cover "$scratch/empty" "$(command -v $tool)"
    done
    cover "$scratch/empty-folder" /var/lib/dpkg
fi
if [ -n "$linker_without_map" ]; then
    # The real linker stays in reach at a path of this namespace's alone.
    linker=$(readlink -f "$(command -v ld)")
    : >"$scratch/real-ld"
    cat >"$scratch/ld" <<EOF2
#!/bin/sh
for argument in "\$@"; do
    case \$argument in
    -Map | -Map=* | --Map | --Map=*) echo "ld: unknown option: \$argument" >&2; exit 1 ;;
    esac
done
exec "$scratch/real-ld" "\$@"
EOF2
    chmod 755 "$scratch/ld"
    cover "$linker" "$scratch/real-ld"
    cover "$scratch/ld" "$linker"
fi
if [ -n "$crashing_wine" ]; then
    printf '#!/bin/sh\nkill -s SEGV $$\n' >"$scratch/wine"
    chmod 755 "$scratch/wine"
    cover "$scratch/wine" "$(command -v wine)"
fi

# shellcheck disable=SC2016 # expanded by the shell in the namespace
run unshare --mount sh -euc '
    while IFS= read -r from && IFS= read -r onto; do
        mount --bind "$from" "$onto"
    done <"$0"
    exec "$@"' "$scratch/mounts" "$@"
